// The library database, comic_center.db: downloads, the remote image index, the reading history
// and the subscriptions, behind one lock.
//
// Every operation of this module takes its store first and holds the library lock for its whole
// run (also across all statements of a transaction), never calling another operation while holding
// it; any thread may call. Operations whose name begins with NoLock work on a handle their caller
// holds.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/data/sqlite.h"
#include "tovaki/database/comic_center/records.h"
#include "tovaki/database/comic_center/remote_image_rows.h"
#include "tovaki/database/store_database.h"

namespace tovaki::comic_center {

// The open comic_center.db.
class Store : public database::StoreDatabase {
 public:
  using StoreDatabase::StoreDatabase;

  // The rows FindRemoteImage keeps.
  RemoteImageRows& remote_image_rows() { return *remote_image_rows_; }

 private:
  std::unique_ptr<RemoteImageRows> remote_image_rows_ = std::make_unique<RemoteImageRows>();
};

// Opens `<databases_folder>/comic_center.db` and brings its tables up to date in a fixed order
// (histories, remote images, downloads, episodes, pictures, subscriptions, e-reader positions):
// missing tables are created, missing columns and indexes added, nothing dropped; a failing
// table is skipped.
// Throws FatalError("failed to connect database") when the file cannot be opened as a database.
// Start-up opens it after the response cache.
Store InitDBConnect(const std::string& databases_folder);

// Runs `fn` with the connection inside one transaction under the library lock: commits when it
// succeeds, rolls back when it fails. Returns fn's error or the commit error. `fn` must work only
// through the connection and the NoLock operations; any other operation of this module would
// wait forever on the lock.
platform::Result<void> Transaction(
    Store& store, const std::function<platform::Result<void>(platform::sql::Connection&)>& fn);

// Transaction whose commit is on the disk when it returns (the library's commits otherwise reach
// it at checkpoints, so a power cut may take back the last ones); after the commit, `committed`
// runs still under the library lock, so that no other write comes between the commit and what
// `committed` records of it.
platform::Result<void> DurableTransaction(
    Store& store, const std::function<platform::Result<void>(platform::sql::Connection&)>& fn,
    const std::function<void()>& committed);

// Clears `download_failed` on every comic, episode and picture of the downloads, in one
// transaction, so that everything that failed becomes eligible for the download worker again
// (comics and episodes get `updated_at` stamped). Returns the database error.
platform::Result<void> ResetAll(Store& store);

// Compacts the library database file. Returns the database error.
platform::Result<void> VACUUM(Store& store);

// Stops the library database from copying its log back into the file after every commit that
// outgrows it, for a run of many small writes, and returns the setting to hand to
// ResumeCheckpoints. Returns the database error (nothing is changed then).
platform::Result<int64_t> SuspendCheckpoints(Store& store);

// Puts back the setting SuspendCheckpoints returned and copies the log back once. Returns the
// first database error; the setting is put back even when the copy fails.
platform::Result<void> ResumeCheckpoints(Store& store, int64_t pages);

}  // namespace tovaki::comic_center
