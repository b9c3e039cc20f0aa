// The remote image index: table `remote_images` of the library database, one row per cached
// picture. Every read selects only rows whose `deleted_at` is NULL.
//
// Each operation takes the library lock for its own run only; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/time.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/records.h"

namespace tovaki::comic_center {

// The row of (`file_server`, `path`) (lowest id first), or none, read on a reading connection
// without the library lock, so that hits do not wait for each other; a row found before, while
// the library has not been written since, comes from the store's RemoteImageRows without a
// read. A database failure raises FatalError with the database's message: the image cache has no
// answer without the index.
std::optional<RemoteImage> FindRemoteImage(Store& store, std::string_view file_server,
                                           std::string_view path);

// Inserts `record`; when a row of the same (`file_server`, `path`) exists, updates its
// `updated_at`, `file_size`, `format`, `width`, `height` and `local_path` from `record` instead,
// keeping its `id` and `created_at`. Unset times are stamped now. Returns the database error.
platform::Result<void> SaveRemoteImage(Store& store, const RemoteImage& record);

// Sets `created_at` and `updated_at` of row `id` to the time the call began; a missing row changes
// nothing. A database failure raises FatalError with the database's message.
void UpdateTimeCacheImageTime(Store& store, uint64_t id);

// The last use of one cached picture.
struct CacheImageTime {
  uint64_t id = 0;
  platform::Time time;
};

// Sets `created_at` and `updated_at` of each row named to its time, all in one transaction: one
// write to the disk for a whole batch of cache hits. Missing rows change nothing. Returns the
// database error; a failed batch writes none of its stamps.
platform::Result<void> UpdateTimeCacheImageTimes(Store& store,
                                                 std::span<const CacheImageTime> stamps);

// Deletes every row for good, then compacts the library database. A failed delete is returned
// without compacting; a failed compaction is returned.
platform::Result<void> RemoveAllRemoteImage(Store& store);

// At most `limit` rows last used before `cut_off` in whole Unix seconds (compared as numbers,
// whatever zone offset each time carries), oldest `updated_at` first. Returns the database error.
platform::Result<std::vector<RemoteImage>> EarliestRemoteImage(Store& store,
                                                               const platform::Time& cut_off,
                                                               int64_t limit);

// Deletes for good those of `rows` (by id) that are still last used before `cut_off`, as
// EarliestRemoteImage selects them, and returns them in the order of `rows`: a row used since it
// was selected stays. An empty list does nothing. Returns the database error.
platform::Result<std::vector<RemoteImage>> DeleteRemoteImages(Store& store,
                                                              std::span<const RemoteImage> rows,
                                                              const platform::Time& cut_off);

}  // namespace tovaki::comic_center
