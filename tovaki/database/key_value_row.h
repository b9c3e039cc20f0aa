// The row of a key/value table, which the settings store and the response cache share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/base/time.h"
#include "platform/data/record.h"

namespace tovaki::database {

// One value `v` under its unique key `k`. Both times are those of the last save; `deleted_at`
// stays NULL, as these tables only ever delete rows outright. A store's record derives from it
// and adds its own table.
struct KeyValueRow {
  uint64_t id = 0;
  platform::Time created_at;
  platform::Time updated_at;
  std::optional<platform::Time> deleted_at;
  std::string k;
  std::string v;

  static constexpr auto Fields() {
    using platform::Field;
    using platform::FieldRole;
    return std::tuple{
        Field{"", "id", &KeyValueRow::id, FieldRole::kAutoKey},
        Field{"", "created_at", &KeyValueRow::created_at},
        Field{"", "updated_at", &KeyValueRow::updated_at},
        Field{"", "deleted_at", &KeyValueRow::deleted_at},
        Field{"", "k", &KeyValueRow::k},
        Field{"", "v", &KeyValueRow::v},
    };
  }
};

}  // namespace tovaki::database
