// The subscriptions: table `comic_subscribes` of the library database, one row per subscribed
// comic, with a copy of its details and the count of episodes added since the user caught up.
//
// All operations but ListAllSubscribed take the library lock for their whole run. Deletes are
// final.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/records.h"

namespace tovaki::comic_center {

// The subscription of `comic_id`, or none. Returns the database error.
platform::Result<std::optional<ComicSubscribe>> LoadSubscribed(Store& store,
                                                               std::string_view comic_id);

// Every subscription, least recently caught up or refreshed first. Reads without the library
// lock (on a reading connection beside the writing one). Returns the database error.
platform::Result<std::vector<ComicSubscribe>> ListAllSubscribed(Store& store);

// Inserts the subscription, or replaces the details, the times and the count of new episodes of
// the existing one. Returns the database error.
platform::Result<void> UpdateSubscribe(Store& store, const ComicSubscribe& subscribe);

// Deletes the subscription of `comic_id`; none is no error. Returns the database error.
platform::Result<void> RemoveSubscribed(Store& store, std::string_view comic_id);

// Deletes every subscription, then compacts the library database. Returns the database error of
// the delete (then nothing is compacted) or of the compaction.
platform::Result<void> RemoveAllSubscribed(Store& store);

}  // namespace tovaki::comic_center
