// The download methods of the interface.
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/method_table.h"

namespace tovaki {

std::vector<MethodRow> DownloadMethods() {
  return {
      {"resetAllDownloads", forms::None(comic_center::ResetAll)},
  };
}

}  // namespace tovaki
