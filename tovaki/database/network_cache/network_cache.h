// The response cache: JSON texts of service answers under a key naming the request, in
// network_cache.db.
//
// Every operation takes its store first and holds the cache's one lock for its whole run; any
// thread may call. Keys are an
// upper-case request name followed by its arguments, each behind a "$".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/data/record.h"
#include "tovaki/database/key_value_row.h"
#include "tovaki/database/store_database.h"

namespace tovaki::network_cache {

// One cached answer, the JSON text `v` under the request's key `k`.
struct NetworkCache : database::KeyValueRow {
  static constexpr platform::TableSpec kTable{
      .name = "network_caches",
      .indexes = {{{"idx_network_caches_deleted_at", "deleted_at"},
                   {"uk_k", "k", platform::IndexKind::kUnique}}},
  };
};

// The open network_cache.db.
class Store : public database::StoreDatabase {
 public:
  using StoreDatabase::StoreDatabase;
};

// Opens `<databases_folder>/network_cache.db` and brings table `network_caches` up to date (the
// result of that update is ignored). Throws FatalError("failed to connect database") when the file
// cannot be opened as a database. Start-up opens it after the settings store.
Store InitDBConnect(const std::string& databases_folder);

// The value of the row of `key` saved within `expiry` of now, or empty text when there is none
// (an empty stored value reads as a miss too). A failing query throws FatalError("?"), whose cause
// (the database's error) is also written to standard error.
std::string LoadCache(Store& store, std::string_view key, std::chrono::nanoseconds expiry);

// The value of the row of `key` saved strictly after `cut_off`, compared by the instant whatever
// offset the row and `cut_off` carry; empty text when there is none. A failing query throws
// FatalError("?") as LoadCache does.
std::string LoadCacheSavedAfter(Store& store, std::string_view key, const platform::Time& cut_off);

// Inserts the row of `key`, or overwrites the value of the existing one; both times become now.
// A failed write is dropped: the cache is only ever an optimisation for its callers.
void SaveCache(Store& store, std::string_view key, std::string_view value);

// Deletes the row whose key equals `key`; no such row is success. Returns the database error.
platform::Result<void> RemoveCache(Store& store, std::string_view key);

// Deletes every row whose key matches the SQL LIKE `pattern` ("%" any run, "_" any one
// character, ASCII letters without regard to case, no escape character). Returns the database
// error.
platform::Result<void> RemoveCaches(Store& store, std::string_view pattern);

// Deletes every row, then compacts the file. A failed delete is returned without compacting.
platform::Result<void> RemoveAll(Store& store);

// Deletes every row saved before `cut_off` in whole Unix seconds (compared as numbers, whatever
// zone offset each time carries), then compacts the file. A failed
// delete is returned without compacting.
platform::Result<void> RemoveEarliest(Store& store, const platform::Time& cut_off);

}  // namespace tovaki::network_cache
