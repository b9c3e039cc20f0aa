// The current time as the program stores it in settings.
#pragma once

#include <cstdint>

namespace tovaki::utils {

// The current wall-clock time in milliseconds since 1970-01-01 00:00:00 UTC, truncated rather
// than rounded. Thread-safe.
int64_t Timestamp();

}  // namespace tovaki::utils
