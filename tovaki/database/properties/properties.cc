#include "tovaki/database/properties/properties.h"

#include <memory>

#include "platform/base/parse.h"
#include "platform/data/sql_record.h"
#include "tovaki/database/store_database.h"

namespace tovaki::properties {
namespace {

using platform::Result;
namespace sql = platform::sql;

database::StoreDatabase g_database;

sql::Database& Store() { return g_database.Get(); }

}  // namespace

void InitDBConnect(const std::string& databases_folder) {
  g_database.Open(databases_folder + "/properties.db");
  (void)Store().Locked(
      [](sql::Connection& connection) { return sql::MigrateTable<Property>(connection); });
}

std::string LoadProperty(std::string_view key, std::string_view default_value) {
  auto value = Store().Locked([&](sql::Connection& connection)
                                  -> Result<std::optional<std::string>> {
    std::optional<std::string> found;
    const sql::Value args[] = {std::string(key)};
    TRY(connection.Query(
        "SELECT `v` FROM `properties` WHERE `k` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1",
        args, [&](const sql::Row& row) -> Result<void> {
          found.emplace(row.Text(0));
          return {};
        }));
    return found;
  });
  if (!value) platform::Fatal("?", std::move(value).error());
  if (!*value) return std::string(default_value);
  return std::move(**value);
}

Result<void> SaveProperty(std::string_view key, std::string_view value) {
  Property property;
  property.k = key;
  property.v = value;
  return Store().Locked([&](sql::Connection& connection) {
    return sql::Upsert(connection, property, "`k`", {"created_at", "updated_at", "v"});
  });
}

Result<bool> LoadBoolProperty(std::string_view key, bool default_value) {
  return platform::ParseBool(LoadProperty(key, default_value ? "true" : "false"));
}

Result<int64_t> LoadIntProperty(std::string_view key, int64_t default_value) {
  return platform::ParseInteger(LoadProperty(key, std::to_string(default_value)));
}

Result<void> SaveIntProperty(std::string_view key, int64_t value) {
  return SaveProperty(key, std::to_string(value));
}

Result<void> SaveTokenTime(int64_t millis) { return SaveIntProperty("token_time", millis); }

Result<int64_t> LoadTokenTime() { return platform::ParseDecimal(LoadProperty("token_time", "0")); }

int64_t loadDownloadThreadCount() {
  return platform::ParseDecimal(LoadProperty("downloadThreadCount", "1")).value_or(1);
}

Result<void> saveDownloadThreadCount(int64_t count) {
  return SaveIntProperty("downloadThreadCount", count);
}

}  // namespace tovaki::properties
