#include "tovaki/config/config.h"

#include <cstdio>

#include "tovaki/client.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/tovaki.h"
#include "tovaki/utils/const.h"
#include "tovaki/utils/file.h"

namespace tovaki::config {

void InitApplication(const std::string& data_folder) {
  std::fprintf(stderr, "初始化 : %s\n", data_folder.c_str());
  PrepareMethodTable();
  const std::string databases = data_folder + "/" + utils::kDatabasesFolder;
  const std::string remote = data_folder + "/" + utils::kRemotePicturesFolder;
  const std::string download = data_folder + "/" + utils::kDownloadFolder;
  const std::string tmp = data_folder + "/" + utils::kTmpFolder;
  for (const auto* folder : {&databases, &remote, &download, &tmp}) utils::Mkdir(*folder);

  properties::InitDBConnect(databases);
  network_cache::InitDBConnect(databases);
  comic_center::InitDBConnect(databases);

  InitClient();
  InitPlugin(remote, download, tmp);
}

}  // namespace tovaki::config
