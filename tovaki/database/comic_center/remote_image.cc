#include "tovaki/database/comic_center/remote_image.h"

#include "platform/base/time.h"
#include "platform/data/sql_record.h"
#include "tovaki/database/comic_center/store.h"

namespace tovaki::comic_center {
namespace {

using platform::Result;
namespace sql = platform::sql;

}  // namespace

std::optional<RemoteImage> FindRemoteImage(Store& store, std::string_view file_server,
                                           std::string_view path) {
  auto found = FirstReading<RemoteImage>(
      store, "WHERE file_server = ? AND path = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1",
      file_server, path);
  if (!found) platform::Fatal(found.error().message);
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
  const platform::Time began = platform::Time::Now();
  auto updated = store.Get().Locked(
      [&](sql::Connection& connection) { return StampRow(connection, id, began); });
  if (!updated) platform::Fatal(updated.error().message);
}

Result<void> UpdateTimeCacheImageTimes(Store& store, std::span<const CacheImageTime> stamps) {
  if (stamps.empty()) return {};
  return store.Get().Transaction([&](sql::Connection& connection) -> Result<void> {
    for (const auto& stamp : stamps) TRY(StampRow(connection, stamp.id, stamp.time));
    return {};
  });
}

}  // namespace tovaki::comic_center
