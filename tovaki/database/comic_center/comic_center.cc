#include "tovaki/database/comic_center/comic_center.h"

#include <memory>

#include <fmt/format.h>

#include "platform/data/sql_record.h"
#include "tovaki/database/comic_center/store.h"
#include "tovaki/database/store_database.h"

namespace tovaki::comic_center {
namespace {

using platform::Result;
namespace sql = platform::sql;

}  // namespace

Store InitDBConnect(const std::string& databases_folder) {
  Store store(databases_folder + "/comic_center.db", sql::Journal::kWriteAhead);
  store.Get().Locked([](sql::Connection& connection) {
    // A table that cannot be brought up to date must not keep the others from it; the statement
    // log shows what failed.
    (void)sql::MigrateTable<ComicView>(connection);
    (void)sql::MigrateTable<RemoteImage>(connection);
    (void)sql::MigrateTable<ComicDownload>(connection);
    (void)sql::MigrateTable<ComicDownloadEp>(connection);
    (void)sql::MigrateTable<ComicDownloadPicture>(connection);
    (void)sql::MigrateTable<ComicSubscribe>(connection);
    (void)sql::MigrateTable<ReaderPosition>(connection);
  });
  return store;
}

Result<void> Transaction(Store& store, const std::function<Result<void>(sql::Connection&)>& fn) {
  return store.Get().Transaction(fn);
}

Result<void> DurableTransaction(Store& store,
                                const std::function<Result<void>(sql::Connection&)>& fn,
                                const std::function<void()>& committed) {
  return store.Get().Locked([&](sql::Connection& connection) -> Result<void> {
    TRY(connection.Exec("PRAGMA synchronous=FULL"));
    auto result = [&]() -> Result<void> {
      TRY(connection.Exec("BEGIN"));
      auto done = fn(connection);
      if (done) {
        if (auto commit = connection.Exec("COMMIT"); !commit)
          done = std::unexpected(commit.error());
      }
      if (!done) (void)connection.Exec("ROLLBACK");
      return done;
    }();
    // Back to the setting every other commit has, whatever became of this one.
    (void)connection.Exec("PRAGMA synchronous=NORMAL");
    if (result) committed();
    return result;
  });
}

Result<void> ResetAll(Store& store) {
  return store.Get().Transaction([](sql::Connection& connection) -> Result<void> {
    // Only the failure mark is cleared; `download_finished` stays, so finished items are not
    // offered for download again.
    const sql::Value cleared = sql::ToValue(false);
    TRY(sql::UpdateColumns<ComicDownload>(connection, {{"download_failed", cleared}},
                                          "WHERE 1 = 1"));
    TRY(sql::UpdateColumns<ComicDownloadEp>(connection, {{"download_failed", cleared}},
                                            "WHERE 1 = 1"));
    TRY(sql::UpdateColumns<ComicDownloadPicture>(connection, {{"download_failed", cleared}},
                                                 "WHERE 1 = 1"));
    return {};
  });
}

Result<void> VACUUM(Store& store) {
  // SQLite refuses VACUUM inside a transaction, hence Locked instead of Transaction.
  return store.Get().Locked([](sql::Connection& connection) -> Result<void> {
    TRY(connection.Exec("VACUUM"));
    return {};
  });
}

Result<int64_t> SuspendCheckpoints(Store& store) {
  return store.Get().Locked([](sql::Connection& connection) -> Result<int64_t> {
    int64_t pages = 0;
    // The old value must be read before it is overwritten with 0. With a setting of 1000 pages,
    // 1000 is returned and the log then grows unchecked until ResumeCheckpoints.
    TRY(connection.Query("PRAGMA wal_autocheckpoint", {}, [&](const sql::Row& row) -> Result<void> {
      pages = row.Integer(0);
      return {};
    }));
    TRY(connection.Exec("PRAGMA wal_autocheckpoint=0"));
    return pages;
  });
}

Result<void> ResumeCheckpoints(Store& store, int64_t pages) {
  return store.Get().Locked([&](sql::Connection& connection) -> Result<void> {
    // Both statements run before either result is looked at, so a failure of one does not prevent
    // the other. PASSIVE copies what it can without waiting for readers or writers.
    auto restored = connection.Exec(fmt::format("PRAGMA wal_autocheckpoint={}", pages));
    auto copied = connection.Exec("PRAGMA wal_checkpoint(PASSIVE)");
    if (!restored) return std::unexpected(restored.error());
    if (!copied) return std::unexpected(copied.error());
    return {};
  });
}

}  // namespace tovaki::comic_center
