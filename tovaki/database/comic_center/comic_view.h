// The reading history: table `comic_views` of the library database, one row per comic opened.
//
// All operations but NoLockActionViewComicUpdateInfoDB take the library lock for their whole run.
// An id without a row is never an error: lookups answer none, updates and deletes do nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/data/sqlite.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/records.h"

namespace tovaki::comic_center {

// Stamps `view.last_view_time` with now and upserts the comic's details on `connection`, which
// the caller holds inside Transaction; an existing row keeps its reading position. Takes no lock.
// Returns the database error.
platform::Result<void> NoLockActionViewComicUpdateInfoDB(ComicView view,
                                                         platform::sql::Connection& connection);

// NoLockActionViewComicUpdateInfoDB under the library lock.
platform::Result<void> ViewComicUpdateInfo(Store& store, ComicView view);

// The upsert of ViewComicUpdateInfo, keeping `view.last_view_time` as the last visit: for visits
// made elsewhere. Takes the library lock; returns the database error, or "history entry <id>: time
// <ms> is outside the years 1 to 9999" for a time the history could not read back.
platform::Result<void> ImportViewLog(Store& store, const ComicView& view);

// Sets the last visit of an existing entry to now. Returns the database error.
platform::Result<void> ViewComic(Store& store, std::string_view comic_id);

// Sets `is_favourite` of an existing entry. Returns the database error.
platform::Result<void> ViewComicUpdateFavourite(Store& store, std::string_view comic_id,
                                                bool favourite);

// Sets `is_liked` of an existing entry. Returns the database error.
platform::Result<void> ViewComicUpdateLike(Store& store, std::string_view comic_id, bool liked);

// Stores the reading position of an existing entry and sets its last visit to now. Returns the
// database error.
platform::Result<void> ViewEpAndPicture(Store& store, std::string_view comic_id, int32_t ep_order,
                                        std::string_view ep_title, int32_t picture_rank);

// The entry of `comic_id`, or none. Returns the database error. On a reading connection, without
// the library lock, so that reading it leaves the library's generation as it was.
platform::Result<std::optional<ComicView>> LoadViewLog(Store& store, std::string_view comic_id);

// LoadViewLog on a reading connection, without the library lock: for readers that ask often.
platform::Result<std::optional<ComicView>> FindViewLog(Store& store, std::string_view comic_id);

// Stores a reading position made elsewhere at `at`, when it is later than the entry's last visit:
// the position and `at` as the last visit. A comic without an entry gets one from its download's
// details, when it is downloaded. Answers whether the position was stored. Takes the library
// lock for its whole run; returns the database error.
platform::Result<bool> ViewEpAndPictureAt(Store& store, std::string_view comic_id, int32_t ep_order,
                                          std::string_view ep_title, int32_t picture_rank,
                                          const platform::Time& at);

// The entries by the instant of the last visit (whatever offset it was stored with), newest
// first, skipping `offset` (nothing when 0 or less) and at most `limit` (no bound when negative).
// Returns the database error.
platform::Result<std::vector<ComicView>> ViewLogPage(Store& store, int64_t offset, int64_t limit);

// Of `comic_ids`, those that have an entry, in the order the database finds them. Returns the
// database error.
platform::Result<std::vector<std::string>> ViewedComicIds(
    Store& store, const std::vector<std::string>& comic_ids);

// The entries of those of `comic_ids` that have one, in the order the database finds them.
// Returns the database error.
platform::Result<std::vector<ComicView>> ViewLogsOf(Store& store,
                                                    const std::vector<std::string>& comic_ids);

// Deletes every entry. Returns the database error.
platform::Result<void> ClearAllViewLog(Store& store);

// Deletes the entry of `comic_id`. Returns the database error.
platform::Result<void> DeleteViewLog(Store& store, std::string_view comic_id);

// History merge with other devices.

// The newest 1000 entries by the instant of the last visit, newest first, as ViewLogPage orders
// them. Returns the database error.
platform::Result<std::vector<ComicView>> LoadLast1000Log(Store& store);

// Merges `views` into the history in their order, newest visit winning: an entry whose comic has
// no row is inserted whole; one whose last visit falls in a later millisecond than the row's
// replaces every column of it, `updated_at` taking the time of the merge; any other leaves the
// row as it is (an entry may meet a row an earlier entry of the list wrote). Runs in one
// transaction under the library lock. The first failing entry ends the merge with its database
// error (or the time error of ImportViewLog) after the entries before it have been committed.
platform::Result<void> MergeViews(Store& store, const std::vector<ComicView>& views);

}  // namespace tovaki::comic_center
