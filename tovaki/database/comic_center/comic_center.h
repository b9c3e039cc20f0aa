// The library database, comic_center.db: downloads, the remote image index, the reading history
// and the subscriptions, behind one lock.
//
// Every operation of this module takes the library lock for its whole run (also across all
// statements of a transaction) and never calls another operation while holding it; any thread may
// call. Operations whose name begins with NoLock work on a handle their caller holds.
#pragma once

#include <functional>
#include <string>

#include "platform/base/result.h"
#include "platform/data/sqlite.h"
#include "tovaki/database/comic_center/records.h"

namespace tovaki::comic_center {

// Opens `<databases_folder>/comic_center.db` and brings its six tables up to date in a fixed
// order (histories, remote images, downloads, episodes, pictures, subscriptions): missing tables
// are created, missing columns and indexes added, nothing dropped; a failing table is skipped.
// Throws FatalError("failed to connect database") when the file cannot be opened as a database.
// Called once at start-up, after the response cache.
void InitDBConnect(const std::string& databases_folder);

// Runs `fn` with the connection inside one transaction under the library lock: commits when it
// succeeds, rolls back when it fails. Returns fn's error or the commit error. `fn` must work only
// through the connection and the NoLock operations; any other operation of this module would
// wait forever on the lock.
platform::Result<void> Transaction(
    const std::function<platform::Result<void>(platform::sql::Connection&)>& fn);

// Clears `download_failed` on every comic, episode and picture of the downloads, in one
// transaction, so that everything that failed becomes eligible for the download worker again
// (comics and episodes get `updated_at` stamped). Returns the database error.
platform::Result<void> ResetAll();

// Compacts the library database file. Returns the database error.
platform::Result<void> VACUUM();

}  // namespace tovaki::comic_center
