#include "tovaki/database/offimport/off_comic_view.h"

#include "platform/base/file.h"
#include "platform/data/sql_record.h"
#include "platform/data/sqlite.h"

namespace tovaki::offimport {

platform::Result<std::vector<OffComicView>> LoadOffComicViews(const std::string& path) {
  // SQLite's own open would wait for ever on a FIFO and call a folder a disk I/O error.
  (void)TRY(platform::OpenRegularFile(path));
  auto database = TRY(platform::sql::Database::OpenReadOnly(path));
  return database->Locked([](platform::sql::Connection& connection) {
    return platform::sql::QueryRecords<OffComicView>(connection,
                                                     "SELECT * FROM DB_COMIC_VIEW_RECORD_OBJECT");
  });
}

}  // namespace tovaki::offimport
