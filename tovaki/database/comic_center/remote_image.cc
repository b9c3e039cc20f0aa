/*
 * Looks up, saves, stamps and deletes the rows that index cached pictures. A look-up tries the
 * rows kept in memory first and falls back to a reading connection; the other operations go
 * through the library lock, and batches run in one transaction. Eviction takes two calls:
 * EarliestRemoteImage proposes old rows, then DeleteRemoteImages checks each one's age again as it
 * deletes, because a picture may be used between the two.
 */
#include "tovaki/database/comic_center/remote_image.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "platform/base/time.h"
#include "platform/data/sql_record.h"
#include "tovaki/database/comic_center/store.h"

namespace tovaki::comic_center {
namespace {

using platform::Result;
namespace sql = platform::sql;

// Compares whole Unix seconds as numbers: strftime answers text, and as text "999999999" (2001)
// sorts after "1000000000".
constexpr std::string_view kUsedBefore =
    "CAST(strftime('%s',updated_at) AS INTEGER) < CAST(strftime('%s',?) AS INTEGER)";

}  // namespace

std::optional<RemoteImage> FindRemoteImage(Store& store, std::string_view file_server,
                                           std::string_view path) {
  // The generation must be taken before the read. If a write lands between the two, the row is
  // kept under the older number and the next look-up misses it; taken afterwards, an outdated row
  // could pass for current.
  const uint64_t generation = store.Get().Generation();
  if (auto kept = store.remote_image_rows().Find(generation, file_server, path)) return kept;
  auto found = FirstReading<RemoteImage>(
      store, "WHERE file_server = ? AND path = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1",
      file_server, path);
  if (!found) platform::Fatal(found.error().message);
  // Only a row that exists is kept, so a look-up that finds nothing queries the database again
  // next time.
  if (*found) store.remote_image_rows().Keep(generation, **found);
  return *std::move(found);
}

Result<void> SaveRemoteImage(Store& store, const RemoteImage& record) {
  return store.Get().Locked([&](sql::Connection& connection) {
    return sql::Upsert(connection, record, "`file_server`,`path`",
                       {"updated_at", "file_size", "format", "width", "height", "local_path"});
  });
}

namespace {

Result<void> StampRow(sql::Connection& connection, uint64_t id, const platform::Time& time) {
  const sql::Value value = sql::ToValue(time);
  TRY(sql::UpdateColumns<RemoteImage>(connection, {{"created_at", value}, {"updated_at", value}},
                                      "WHERE `id` = ?", id));
  return {};
}

}  // namespace

void UpdateTimeCacheImageTime(Store& store, uint64_t id) {
  // Taken before waiting for the lock, so a long wait does not make the use look later than it
  // was.
  const platform::Time began = platform::Time::Now();
  auto updated = store.Get().Locked(
      [&](sql::Connection& connection) { return StampRow(connection, id, began); });
  if (!updated) platform::Fatal(updated.error().message);
}

Result<void> UpdateTimeCacheImageTimes(Store& store, std::span<const CacheImageTime> stamps) {
  if (stamps.empty()) return {};
  return store.Get().Transaction([&](sql::Connection& connection) -> Result<void> {
    // The first error leaves the loop and fails the whole transaction. If an id occurs twice, its
    // later stamp wins.
    for (const auto& stamp : stamps) TRY(StampRow(connection, stamp.id, stamp.time));
    return {};
  });
}

Result<void> RemoveAllRemoteImage(Store& store) {
  return store.Get().Locked([](sql::Connection& connection) -> Result<void> {
    TRY(connection.Exec("DELETE FROM `remote_images` WHERE 1 = 1"));
    // SQLite refuses VACUUM inside a transaction, so this runs under Locked and not Transaction.
    TRY(connection.Exec("VACUUM"));
    return {};
  });
}

Result<std::vector<RemoteImage>> EarliestRemoteImage(Store& store, const platform::Time& cut_off,
                                                     int64_t limit) {
  static const std::string tail =
      fmt::format("WHERE `deleted_at` IS NULL AND {} ORDER BY `updated_at` LIMIT ?", kUsedBefore);
  // Fractions of a second do not count: a row stamped 5.9 s is not before a cut-off of 5.1 s, as
  // both read as 5.
  return All<RemoteImage>(store, tail, cut_off, limit);
}

Result<std::vector<RemoteImage>> DeleteRemoteImages(Store& store, std::span<const RemoteImage> rows,
                                                    const platform::Time& cut_off) {
  std::vector<RemoteImage> removed;
  if (rows.empty()) return removed;
  // One prepared single-row delete per id in one transaction: a list of ids or RETURNING would
  // make SQLite build and free a temporary table for every batch, which cost more than the
  // deletes themselves.
  static const std::string sql =
      fmt::format("DELETE FROM `remote_images` WHERE `id` = ? AND {}", kUsedBefore);
  const sql::Value before = sql::ToValue(cut_off);
  TRY(store.Get().Transaction([&](sql::Connection& connection) -> Result<void> {
    for (const RemoteImage& row : rows) {
      const sql::Value values[] = {sql::ToValue(row.id), before};
      // Exec gives the number of rows deleted. It is 0 for a row stamped again since it was
      // selected, already gone, or listed a second time, so none of these is reported as removed.
      if (TRY(connection.Exec(sql, values)) > 0) removed.push_back(row);
    }
    return {};
  }));
  return removed;
}

}  // namespace tovaki::comic_center
