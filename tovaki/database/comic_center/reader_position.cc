/*
 * Stores and looks up synced reading positions; a save compares instants with the stored row
 * before replacing it whole.
 */
#include "tovaki/database/comic_center/reader_position.h"

#include "platform/data/sql_record.h"
#include "tovaki/database/comic_center/store.h"

namespace tovaki::comic_center {

namespace sql = platform::sql;
using platform::Result;

Result<bool> SaveReaderPosition(Store& store, const ReaderPosition& position) {
  return store.Get().Locked([&](sql::Connection& connection) -> Result<bool> {
    auto stored = TRY(sql::SelectFirst<ReaderPosition>(
        connection, "WHERE user = ? AND document = ? LIMIT 1", position.user, position.document));
    // This check shares the lock with the write below, or a newer row stored in between would be
    // overwritten. A report of 10:00:05 replaces a row of 10:00:05 but not one of 10:00:06.
    if (stored && stored->synced_at.CompareInstant(position.synced_at) > 0) return false;
    // Writing every column keeps progress and device from the same report.
    TRY(sql::UpsertEveryColumn(connection, position));
    return true;
  });
}

Result<std::optional<ReaderPosition>> FindReaderPosition(Store& store, std::string_view user,
                                                         std::string_view document) {
  return FirstReading<ReaderPosition>(store, "WHERE user = ? AND document = ? LIMIT 1", user,
                                      document);
}

}  // namespace tovaki::comic_center
