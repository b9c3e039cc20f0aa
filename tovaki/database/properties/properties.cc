/*
 * Stores settings as text under unique keys and converts them on the way in and out. The typed
 * loaders and savers all pass through LoadProperty and SaveProperty, so locking, defaults and
 * database failures are handled there. ReplacePropertyIf stands apart: it compares and writes in a
 * single statement. InitDBConnect has to supply the store before any of them can run.
 */
#include "tovaki/database/properties/properties.h"

#include <memory>

#include "platform/base/parse.h"
#include "platform/data/sql_record.h"
#include "tovaki/database/store_database.h"

namespace tovaki::properties {
namespace {

using platform::Result;
namespace sql = platform::sql;

}  // namespace

Store InitDBConnect(const std::string& databases_folder) {
  Store store(databases_folder + "/properties.db");
  (void)store.Get().Locked(
      [](sql::Connection& connection) { return sql::MigrateTable<Property>(connection); });
  return store;
}

std::string LoadProperty(Store& store, std::string_view key, std::string_view default_value) {
  auto value = store.Get().Locked([&](sql::Connection& connection)
                                      -> Result<std::optional<std::string>> {
    // Stays unset when no row matches, which keeps a missing key apart from one stored with empty
    // text.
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
  // A database failure ends here and never turns into the default, so callers cannot mistake an
  // unreadable setting for an unset one.
  if (!value) platform::Fatal("?", std::move(value).error());
  if (!*value) return std::string(default_value);
  return std::move(**value);
}

Result<void> SaveProperty(Store& store, std::string_view key, std::string_view value) {
  Property property;
  property.k = key;
  property.v = value;
  return store.Get().Locked([&](sql::Connection& connection) {
    return sql::Upsert(connection, property, "`k`", {"created_at", "updated_at", "v"});
  });
}

Result<bool> ReplacePropertyIf(Store& store, std::string_view key, std::string_view expected,
                               std::string_view value) {
  // The WHERE clause does the comparison, and the count of changed rows tells the outcome. A key
  // without a row gives 0 and thus false, even if `expected` equals the default a caller would
  // load.
  const int64_t changed = TRY(store.Get().Locked([&](sql::Connection& connection) {
    return sql::UpdateColumns<Property>(connection, {{"v", std::string(value)}},
                                        "WHERE `k` = ? AND `v` = ? AND `deleted_at` IS NULL",
                                        std::string(key), std::string(expected));
  }));
  return changed > 0;
}

Result<bool> LoadBoolProperty(Store& store, std::string_view key, bool default_value) {
  // The default is turned into text so that stored and missing values go through the same parser.
  return platform::ParseBool(LoadProperty(store, key, default_value ? "true" : "false"));
}

Result<int64_t> LoadIntProperty(Store& store, std::string_view key, int64_t default_value) {
  // SaveIntProperty writes plain decimal without leading zeros, so its values carry no prefix and
  // read back unchanged.
  return platform::ParseInteger(LoadProperty(store, key, std::to_string(default_value)));
}

Result<void> SaveIntProperty(Store& store, std::string_view key, int64_t value) {
  return SaveProperty(store, key, std::to_string(value));
}

Result<void> SaveTokenTime(Store& store, int64_t millis) {
  return SaveIntProperty(store, "token_time", millis);
}

Result<int64_t> LoadTokenTime(Store& store) {
  return platform::ParseDecimal(LoadProperty(store, "token_time", "0"));
}

int64_t loadDownloadThreadCount(Store& store) {
  // The fallback covers only text that does not parse; a stored 0 or negative number is returned
  // as it is, and a database failure still throws from LoadProperty.
  return platform::ParseDecimal(LoadProperty(store, "downloadThreadCount", "1")).value_or(1);
}

Result<void> saveDownloadThreadCount(Store& store, int64_t count) {
  return SaveIntProperty(store, "downloadThreadCount", count);
}

}  // namespace tovaki::properties
