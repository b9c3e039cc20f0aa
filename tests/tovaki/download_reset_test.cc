/*
 * Checks that failed downloads are made ready to run again, once through the "resetAllDownloads"
 * call and once through application start-up. Both tests plant failed rows with a separate
 * connection to the comic database, trigger the reset, and count the flags left in the three
 * download tables.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/scratch_app.h"
#include "support/sqlite_file.h"
#include "tovaki/common.h"
#include "tovaki/config/config.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/tovaki.h"

namespace tovaki {
namespace {

// One failed row per table, linked through 'c1' and 'e1'. The comic is also marked finished and
// carries an old time, so the test can see what else the reset touches.
constexpr char kFailedDownloads[] =
    "INSERT INTO comic_downloads (id, updated_at, download_failed, download_finished) VALUES"
    " ('c1', '2020-01-01 00:00:00+00:00', 1, 1);"
    "INSERT INTO comic_download_eps (comic_id, id, updated_at, download_failed) VALUES"
    " ('c1', 'e1', '2020-01-01 00:00:00+00:00', 1);"
    "INSERT INTO comic_download_pictures (id, comic_id, ep_id, download_failed) VALUES"
    " ('p1', 'c1', 'e1', 1)";

// Joins three counts into one text: "111" once the rows above are in, "000" after a full reset.
constexpr char kFailedCount[] =
    "SELECT (SELECT count(*) FROM comic_downloads WHERE download_failed) || "
    "(SELECT count(*) FROM comic_download_eps WHERE download_failed) || "
    "(SELECT count(*) FROM comic_download_pictures WHERE download_failed)";

TEST(ResetAllDownloadsTest, ClearsTheFailedFlagsInOneTransaction) {
  testing::ScratchApp scratch;
  App& app = scratch.app();
  testing::SqliteFile file(scratch.databases() + "/comic_center.db");
  file.Exec(kFailedDownloads);

  auto result = FlatInvoke(app, "resetAllDownloads", "");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "");
  EXPECT_EQ(file.One(kFailedCount), "000");
  // The first 1 is download_finished, which the reset leaves set; the second says that updated_at
  // was renewed.
  EXPECT_EQ(
      file.One("SELECT download_finished || (updated_at > '2021-01-01') FROM comic_downloads"),
      "11");

  // A failure on the last table undoes the first two.
  file.Exec(
      "UPDATE comic_downloads SET download_failed = 1;"
      "UPDATE comic_download_eps SET download_failed = 1;"
      "DROP TABLE comic_download_pictures");
  // The comic and episode tables still exist, so their updates can succeed before the missing
  // third table fails the call. Both flags must read 1 again afterwards, giving "11".
  auto failed = FlatInvoke(app, "resetAllDownloads", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no such table: comic_download_pictures");
  EXPECT_EQ(file.One("SELECT (SELECT download_failed FROM comic_downloads) || "
                     "(SELECT download_failed FROM comic_download_eps)"),
            "11");
}

// Start-up resets the downloads of an earlier run, starts the worker and the running flag.
TEST(ResetAllDownloadsTest, StartUpOpensTheDatabasesAndResetsFailedDownloads) {
  testing::ScratchDatabases folder;
  const std::string data = folder.path() + "/data";
  // SQLite creates a missing file but not its folders, so these come before the connection.
  std::filesystem::create_directories(data + "/databases");
  testing::SqliteFile file(data + "/databases/comic_center.db");
  (void)comic_center::InitDBConnect(data + "/databases");
  file.Exec(kFailedDownloads);

  // The tables and failed rows are already in place here, as if left by an earlier run.
  std::unique_ptr<App> app = config::InitApplication(data);

  for (const char* name : {"properties.db", "network_cache.db", "comic_center.db"}) {
    EXPECT_TRUE(std::filesystem::exists(data + "/databases/" + name)) << name;
  }
  EXPECT_EQ(file.One(kFailedCount), "000");
  EXPECT_TRUE(app->download_values().DownloadRunning());
}

}  // namespace
}  // namespace tovaki
