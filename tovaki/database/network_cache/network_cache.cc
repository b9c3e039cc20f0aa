#include "tovaki/database/network_cache/network_cache.h"

#include <memory>

#include "platform/data/sql_record.h"
#include "tovaki/database/store_database.h"

namespace tovaki::network_cache {
namespace {

using platform::Result;
namespace sql = platform::sql;

// Compacting gives the freed pages back to the file system: the cache is the one database that
// is emptied wholesale.
template <typename... Args>
Result<void> DeleteThenVacuum(Store& store, std::string_view statement, const Args&... args) {
  return store.Get().Locked([&](sql::Connection& connection) -> Result<void> {
    TRY(sql::Exec(connection, statement, args...));
    TRY(connection.Exec("VACUUM"));
    return {};
  });
}

}  // namespace

Store InitDBConnect(const std::string& databases_folder) {
  Store store(databases_folder + "/network_cache.db");
  (void)store.Get().Locked(
      [](sql::Connection& connection) { return sql::MigrateTable<NetworkCache>(connection); });
  return store;
}

std::string LoadCache(Store& store, std::string_view key, std::chrono::nanoseconds expiry) {
  const platform::Time now = platform::Time::Now();
  return LoadCacheSavedAfter(
      store, key,
      platform::Time::FromUnix(now.UnixSeconds(), now.Nanos() - expiry.count(),
                               now.OffsetSeconds()));
}

std::string LoadCacheSavedAfter(Store& store, std::string_view key, const platform::Time& cut_off) {
  auto value = store.Get().Locked([&](sql::Connection& connection) -> Result<std::string> {
    std::string found;
    bool fresh = false;
    const sql::Value args[] = {std::string(key)};
    // Judged by the instant rather than by the text, so that a row saved under another offset
    // than the cut-off's (before a change to summer time) reads neither fresher nor staler than
    // it is. The key is unique: this is one row, the first fresh one should there be more.
    TRY(connection.Query("SELECT `v`, `updated_at` FROM `network_caches` WHERE k = ? ORDER BY `id`",
                         args, [&](const sql::Row& row) -> Result<void> {
                           if (fresh) return {};
                           auto saved = platform::Time::ParseDatabase(row.Text(1));
                           if (saved && saved->CompareInstant(cut_off) > 0) {
                             fresh = true;
                             found.assign(row.Text(0));
                           }
                           return {};
                         }));
    return found;
  });
  if (!value) platform::Fatal("?", std::move(value).error());
  return std::move(*value);
}

void SaveCache(Store& store, std::string_view key, std::string_view value) {
  NetworkCache cache;
  cache.k = key;
  cache.v = value;
  (void)store.Get().Locked([&](sql::Connection& connection) {
    return sql::Upsert(connection, cache, "`k`", {"created_at", "updated_at", "v"});
  });
}

Result<void> RemoveCache(Store& store, std::string_view key) {
  return store.Get().Locked([&](sql::Connection& connection) -> Result<void> {
    TRY(sql::Exec(connection, "DELETE FROM `network_caches` WHERE k = ?", key));
    return {};
  });
}

Result<void> RemoveCaches(Store& store, std::string_view pattern) {
  return store.Get().Locked([&](sql::Connection& connection) -> Result<void> {
    TRY(sql::Exec(connection, "DELETE FROM `network_caches` WHERE k LIKE ?", pattern));
    return {};
  });
}

Result<void> RemoveAll(Store& store) {
  return DeleteThenVacuum(store, "DELETE FROM `network_caches` WHERE 1 = 1");
}

Result<void> RemoveEarliest(Store& store, const platform::Time& cut_off) {
  // Whole Unix seconds compared as numbers: strftime answers text, and as text "999999999"
  // (2001) sorts after "1000000000".
  return DeleteThenVacuum(store,
                          "DELETE FROM `network_caches` WHERE CAST(strftime('%s',updated_at) AS "
                          "INTEGER) < CAST(strftime('%s',?) AS INTEGER)",
                          cut_off);
}

}  // namespace tovaki::network_cache
