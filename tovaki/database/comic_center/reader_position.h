// The positions e-reader apps report through the progress sync protocol: table
// `reader_positions` of the library database, one row per user and document.
#pragma once

#include <optional>
#include <string_view>

#include "platform/base/result.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/records.h"

namespace tovaki::comic_center {

// Stores `position` for its user and document unless the row there was synced at a later instant
// (newest wins; an equal instant replaces it). Answers whether it was stored. Takes the library
// lock for its one read and write; returns the database error.
platform::Result<bool> SaveReaderPosition(Store& store, const ReaderPosition& position);

// The position stored for `user` and `document`, or none. On a reading connection, without the
// library lock; returns the database error.
platform::Result<std::optional<ReaderPosition>> FindReaderPosition(Store& store,
                                                                   std::string_view user,
                                                                   std::string_view document);

}  // namespace tovaki::comic_center
