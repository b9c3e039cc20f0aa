// The reading history of the older reader application: the table DB_COMIC_VIEW_RECORD_OBJECT of
// its SQLite database file, which this program reads for an import and never writes.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/result.h"
#include "platform/data/record.h"

namespace tovaki::offimport {

// One visit record of the older application. Only the comic, the episode, the page and the time
// are taken over; the columns are named as that application stored them.
struct OffComicView {
  int32_t id = 0;
  std::string comic_id;  // the comic's id on the service
  int32_t episode_order = 0;
  std::string episode_title;
  int32_t episode_total = 0;
  int64_t last_view_timestamp = 0;  // milliseconds since the Unix epoch
  int64_t page = 0;                 // counted from 1

  static constexpr auto Fields() {
    using platform::Field;
    using V = OffComicView;
    return std::tuple{
        Field{"", "ID", &V::id},
        Field{"", "COMIC_ID", &V::comic_id},
        Field{"", "EPISODE_ORDER", &V::episode_order},
        Field{"", "EPISODE_TITLE", &V::episode_title},
        Field{"", "EPISODE_TOTAL", &V::episode_total},
        Field{"", "LAST_VIEW_TIMESTAMP", &V::last_view_timestamp},
        Field{"", "PAGE", &V::page},
    };
  }
  static constexpr platform::TableSpec kTable{.name = "DB_COMIC_VIEW_RECORD_OBJECT"};
};

// Every record of the legacy database file at `path`, in the order its table gives them; other
// columns of the table are ignored. The file is opened immutable, so it is never created or
// changed, nor anything beside it. Errors: "<path> is a folder", "<path> is not a regular file",
// "open <path>: No such file or directory" and the like; then SQLite's, of the open ("file is not
// a database") or of the query (a file without the table). Any thread.
platform::Result<std::vector<OffComicView>> LoadOffComicViews(const std::string& path);

}  // namespace tovaki::offimport
