// TVZ archives of the library: the export of downloaded comics into one archive, and reading an
// archive in place with the reading positions kept in tvz_center.db.
//
// The export maps each download onto one comic with exactly one volume, each stored episode (by
// ep order) onto a chapter and each picture record (by rank) onto a picture; a picture or cover
// whose file does not read stands in the tree without bytes.
#pragma once

#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/data/record.h"

namespace tovaki {

class App;

// Several comics into one output.
struct ExportTvzParams {
  std::vector<std::string> comic_ids;
  std::string dir;
  std::string name;
  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{Field{"comicIds", "", &ExportTvzParams::comic_ids},
                      Field{"dir", "", &ExportTvzParams::dir},
                      Field{"name", "", &ExportTvzParams::name}};
  }
};

// Writes the downloads among `comic_ids` (in the library's order; unknown ids dropped) into one
// archive in `dir`, named `name` + ".tvz" when a name is given, else after the title and the
// time stamp for one comic and the time stamp alone for several. The archive is written under a
// temporary name and renamed once complete; on failure nothing is left. Sends
// "正在导出 COM:%v CPT:%v PIC:%v" for every picture whose bytes were found. Fails with the
// database error, "not found comics", "exists", a `categories` or `tags` column that is not a
// JSON array of texts, or the file's error. The calling thread.
platform::Result<void> exportComicDownloadToTvz(App& app, const ExportTvzParams& params);

}  // namespace tovaki
