/*
 * Remembers what was last opened at two levels, one row per archive and one per comic within an
 * archive. Each view function fills a record and upserts it with a list of the columns it may
 * change, so a column left out keeps what an earlier call stored. Reaching a picture writes both
 * levels in one transaction; the two read functions query the per-comic table.
 */
#include "tovaki/database/tvz_center/tvz_center.h"

#include <utility>

#include "platform/data/sql_record.h"

namespace tovaki::tvz_center {
namespace {

using platform::Result;
namespace sql = platform::sql;

// Takes no lock itself but works on the caller's connection, so that ViewTvzComic can run it under
// Locked and ViewEpAndPicture inside its transaction.
Result<void> NoLockViewTvzComic(sql::Connection& connection, std::string_view file_name,
                                std::string_view file_path, std::string_view comic_id,
                                std::string_view comic_title) {
  TvzViewLog log;
  log.file_name = file_name;
  log.file_path = file_path;
  log.last_view_comic_id = comic_id;
  log.last_view_comic_title = comic_title;
  log.last_view_time = platform::Time::Now();
  return sql::Upsert(
      connection, log, "`file_name`",
      {"file_path", "last_view_comic_id", "last_view_comic_title", "last_view_time"});
}

}  // namespace

Store InitDBConnect(const std::string& databases_folder) {
  Store store(databases_folder + "/tvz_center.db");
  (void)store.Get().Locked([](sql::Connection& connection) -> Result<void> {
    (void)sql::MigrateTable<TvzViewLog>(connection);
    (void)sql::MigrateTable<TvzComicViewLog>(connection);
    // Both migration results are dropped, so a failure of the first does not keep the second from
    // running.
    return {};
  });
  return store;
}

Result<void> ViewTvz(Store& store, std::string_view file_name, std::string_view file_path) {
  TvzViewLog log;
  log.file_name = file_name;
  log.file_path = file_path;
  log.last_view_time = platform::Time::Now();
  return store.Get().Locked([&](sql::Connection& connection) {
    // The comic columns are empty in `log` and must stay out of this list. Reopening an archive
    // whose row names comic "5" then renews path and time and keeps "5"; adding them would erase
    // it.
    return sql::Upsert(connection, log, "`file_name`", {"file_path", "last_view_time"});
  });
}

Result<void> ViewTvzComic(Store& store, std::string_view file_name, std::string_view file_path,
                          std::string_view comic_id, std::string_view comic_title) {
  return store.Get().Locked([&](sql::Connection& connection) {
    return NoLockViewTvzComic(connection, file_name, file_path, comic_id, comic_title);
  });
}

Result<void> ViewEpAndPicture(Store& store, std::string_view file_name, std::string_view file_path,
                              std::string_view comic_id, std::string_view comic_title,
                              int32_t picture_rank, std::string_view chapter_id,
                              std::string_view chapter_title) {
  TvzComicViewLog log;
  log.file_name = file_name;
  log.last_view_comic_id = comic_id;
  log.file_path = file_path;
  log.last_view_comic_title = comic_title;
  log.last_view_ep_id = chapter_id;
  log.last_view_ep_name = chapter_title;
  log.last_view_picture_rank = picture_rank;
  // Read before the transaction starts; the archive row reads the clock again in
  // NoLockViewTvzComic, so the two times of one call can differ slightly.
  log.last_view_time = platform::Time::Now();
  return store.Get().Transaction([&](sql::Connection& connection) -> Result<void> {
    TRY(NoLockViewTvzComic(connection, file_name, file_path, comic_id, comic_title));
    // The key is the pair, so a comic found in two archives has two positions, while a later
    // picture of the same comic in the same archive overwrites its row.
    return sql::Upsert(connection, log, "`file_name`,`last_view_comic_id`",
                       {"file_path", "last_view_comic_title", "last_view_ep_id",
                        "last_view_ep_name", "last_view_picture_rank", "last_view_time"});
  });
}

Result<std::vector<TvzComicViewLog>> ComicViewLogs(Store& store, std::string_view file_name) {
  return store.Get().Locked([&](sql::Connection& connection) {
    return sql::Select<TvzComicViewLog>(connection, "WHERE file_name = ?", file_name);
  });
}

Result<std::optional<TvzComicViewLog>> ComicViewLogByTvzNameAndId(Store& store,
                                                                  std::string_view file_name,
                                                                  std::string_view comic_id) {
  return store.Get().Locked([&](sql::Connection& connection) {
    return sql::SelectFirst<TvzComicViewLog>(
        connection, "WHERE file_name = ? AND last_view_comic_id = ? LIMIT 1", file_name, comic_id);
  });
}

}  // namespace tovaki::tvz_center
