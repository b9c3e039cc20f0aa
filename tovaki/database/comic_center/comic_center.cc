#include "tovaki/database/comic_center/comic_center.h"

#include <memory>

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
  });
  return store;
}

Result<void> Transaction(Store& store, const std::function<Result<void>(sql::Connection&)>& fn) {
  return store.Get().Transaction(fn);
}

Result<void> ResetAll(Store& store) {
  return store.Get().Transaction([](sql::Connection& connection) -> Result<void> {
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
  return store.Get().Locked([](sql::Connection& connection) -> Result<void> {
    TRY(connection.Exec("VACUUM"));
    return {};
  });
}

}  // namespace tovaki::comic_center
