// Statement helpers over the library database, for the operation files of the comic_center
// module only.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/data/sql_record.h"
#include "platform/data/sqlite.h"
#include "tovaki/database/comic_center/comic_center.h"

namespace tovaki::comic_center {

// The first record R selected by `tail` (the statement after its column list and table, with
// `args` for its placeholders), or none. Takes the library lock for the one statement; returns
// the database error.
template <typename R, typename... Args>
platform::Result<std::optional<R>> First(Store& store, std::string_view tail, const Args&... args) {
  return store.Get().Locked([&](platform::sql::Connection& connection) {
    return platform::sql::SelectFirst<R>(connection, tail, args...);
  });
}

// First on a read-only connection beside the writing one, without the library lock, so that
// look-ups do not wait for each other or for a write. For reads the interface makes often.
template <typename R, typename... Args>
platform::Result<std::optional<R>> FirstReading(Store& store, std::string_view tail,
                                                const Args&... args) {
  return store.Get().Read([&](platform::sql::Connection& connection) {
    return platform::sql::SelectFirst<R>(connection, tail, args...);
  });
}

// Every record R selected by `tail`, as for First.
template <typename R, typename... Args>
platform::Result<std::vector<R>> All(Store& store, std::string_view tail, const Args&... args) {
  return store.Get().Locked([&](platform::sql::Connection& connection) {
    return platform::sql::Select<R>(connection, tail, args...);
  });
}

// Sets `assignments` (column, value) in the rows of R that `tail` selects, stamping `updated_at`.
// Takes the library lock for the one statement; returns the database error.
template <typename R, typename... Args>
platform::Result<void> Update(
    Store& store,
    std::initializer_list<std::pair<std::string_view, platform::sql::Value>> assignments,
    std::string_view tail, const Args&... args) {
  return store.Get().Locked([&](platform::sql::Connection& connection) -> platform::Result<void> {
    TRY(platform::sql::UpdateColumns<R>(connection, assignments, tail, args...));
    return {};
  });
}

}  // namespace tovaki::comic_center
