/*
 * Keeps subscription rows through the shared `Store`, with no state of its own. Lookups and writes
 * go through the locked connection, while the full listing uses `Read`. Errors pass straight to
 * the caller.
 */
#include "tovaki/database/comic_center/comic_subscribe.h"

#include "platform/data/sql_record.h"
#include "tovaki/database/comic_center/store.h"

namespace tovaki::comic_center {

using platform::Result;
namespace sql = platform::sql;

Result<std::optional<ComicSubscribe>> LoadSubscribed(Store& store, std::string_view comic_id) {
  return First<ComicSubscribe>(store, "WHERE id = ? LIMIT 1", comic_id);
}

Result<std::vector<ComicSubscribe>> ListAllSubscribed(Store& store) {
  // For example, 08:00+08:00 is midnight UTC and sorts before 01:00+00:00 of the same day, though
  // its text is greater. A time SQLite can't parse gives NULL, which sorts first.
  return store.Get().Read([](sql::Connection& connection) {
    // By the instant, whatever offset each time was stored with; the text breaks ties.
    return sql::Select<ComicSubscribe>(
        connection, "ORDER BY julianday(update_subscribe_time) ASC, update_subscribe_time ASC");
  });
}

Result<void> UpdateSubscribe(Store& store, const ComicSubscribe& subscribe) {
  // Fields left at their defaults overwrite stored values too, so pass a complete record.
  return store.Get().Locked(
      [&](sql::Connection& connection) { return sql::UpsertEveryColumn(connection, subscribe); });
}

Result<void> RemoveSubscribed(Store& store, std::string_view comic_id) {
  return store.Get().Locked([&](sql::Connection& connection) -> Result<void> {
    TRY(sql::Exec(connection, "DELETE FROM `comic_subscribes` WHERE id = ?", comic_id));
    return {};
  });
}

Result<void> RemoveAllSubscribed(Store& store) {
  // If compaction then fails, the error is returned but the rows stay deleted.
  TRY(store.Get().Locked([](sql::Connection& connection) -> Result<void> {
    TRY(sql::Exec(connection, "DELETE FROM `comic_subscribes` WHERE 1 = 1"));
    return {};
  }));
  // Its own operation, after the lock of the delete is released.
  return VACUUM(store);
}

}  // namespace tovaki::comic_center
