// The settings store: one key/value table in properties.db.
//
// Every operation takes its store first and holds the store's one lock for its whole run; any
// thread may call. A read that fails for another reason than a missing key throws
// platform::FatalError("?"), whose cause (the database's error) is also written to standard
// error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/data/record.h"
#include "tovaki/database/key_value_row.h"
#include "tovaki/database/store_database.h"

namespace tovaki::properties {

// One setting, the value `v` of the name `k`.
struct Property : database::KeyValueRow {
  static constexpr platform::TableSpec kTable{
      .name = "properties",
      .indexes = {{{"idx_properties_deleted_at", "deleted_at"},
                   {"uk_k", "k", platform::IndexKind::kUnique}}},
  };
};

// The open properties.db.
class Store : public database::StoreDatabase {
 public:
  using StoreDatabase::StoreDatabase;
};

// Opens `<databases_folder>/properties.db` and brings table `properties` up to date (the result
// of that update is ignored). Throws FatalError("failed to connect database") when the file cannot
// be opened as a database. Start-up opens it first of the stores.
Store InitDBConnect(const std::string& databases_folder);

// The value stored under `key` (also when it is empty text), or `default_value` when there is
// no row.
std::string LoadProperty(Store& store, std::string_view key, std::string_view default_value);

// Inserts or overwrites the row of `key`, stamping both of its times anew.
platform::Result<void> SaveProperty(Store& store, std::string_view key, std::string_view value);

// Overwrites the value of `key` with `value` only while it is still `expected`, in one statement,
// so that a value saved meanwhile is never replaced by one made from the older. Returns whether
// it replaced the value; fails with the database's error.
platform::Result<bool> ReplacePropertyIf(Store& store, std::string_view key,
                                         std::string_view expected, std::string_view value);

// LoadProperty with the default written as "true" or "false", parsed with the boolean rules; an
// unparsable stored value is the parse error (callers take it as false).
platform::Result<bool> LoadBoolProperty(Store& store, std::string_view key, bool default_value);

// LoadProperty with the default in decimal, parsed in the prefix-aware integer form ("0x", "0o",
// "0b", leading "0", "_" separators); an unparsable value is the parse error (callers take 0).
platform::Result<int64_t> LoadIntProperty(Store& store, std::string_view key,
                                          int64_t default_value);

// Saves `value` in decimal.
platform::Result<void> SaveIntProperty(Store& store, std::string_view key, int64_t value);

// Saves `token_time`, milliseconds since the Unix epoch, in decimal.
platform::Result<void> SaveTokenTime(Store& store, int64_t millis);

// `token_time` with default "0", parsed as a plain decimal 64-bit integer.
platform::Result<int64_t> LoadTokenTime(Store& store);

// `downloadThreadCount` with default "1" as a plain decimal; 1 on any parse error.
int64_t loadDownloadThreadCount(Store& store);

// Saves `downloadThreadCount` in decimal. The download worker adds taking the new count.
platform::Result<void> saveDownloadThreadCount(Store& store, int64_t count);

}  // namespace tovaki::properties
