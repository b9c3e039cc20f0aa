/*
 * Checks the comic database from two sides: a Store opened by InitDBConnect runs the operations
 * under test, while a SqliteFile aimed at the same database file seeds rows and reads back what
 * was written. The fixture builds both for each test, so a test starts from the tables
 * InitDBConnect makes and adds the rows it needs. Schema expectations are assembled from column
 * lists shared by several tables, so editing one list changes what is expected of each table built
 * on it. The other tests cover resetting download flags, commit and rollback, compaction,
 * concurrent use and the JSON text of the records.
 */
#include "tovaki/database/comic_center/comic_center.h"

#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/data/json.h"
#include "platform/data/sql_record.h"
#include "support/sqlite_file.h"
#include "tovaki/database/comic_center/comic_view.h"

namespace tovaki::comic_center {
namespace {

using platform::Time;

// Member order matters here: folder_ comes first because the initializer of file_ calls
// folder_.path(), and since members are destroyed in reverse, the folder object outlives both the
// store and the file helper.
class ComicCenterTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, which is why store_ is an optional: it stays empty
  // until the folder is there to open the database in.
  void SetUp() override { store_.emplace(InitDBConnect(folder_.path())); }

  // Dereferences the optional without a check, so it may be called only once SetUp has filled
  // store_.
  Store& store() { return *store_; }

  testing::ScratchDatabases folder_;
  std::optional<Store> store_;
  // The file name has to match the one InitDBConnect uses inside the folder; otherwise the queries
  // would look at a different database from the one the store writes.
  testing::SqliteFile file_{folder_.path() + "/comic_center.db"};
};

// The statement that creates `table` with `columns` (name, type) and the primary key.
std::string CreateTable(const std::string& table,
                        const std::vector<std::pair<std::string, std::string>>& columns,
                        const std::string& key) {
  std::string sql = "CREATE TABLE `" + table + "` (";
  // Each column leaves a trailing comma, which is valid because the PRIMARY KEY clause always
  // follows. One column (id, text) in table t with key id gives CREATE TABLE `t` (`id`
  // text,PRIMARY KEY (`id`)).
  for (const auto& [name, type] : columns) sql += "`" + name + "` " + type + ",";
  // The key goes between the backticks unchanged, so a caller gets a composite key by passing the
  // inner quotes itself: user`,`document becomes (`user`,`document`).
  return sql + "PRIMARY KEY (`" + key + "`))";
}

// Leading columns common to comic_downloads and, by way of kComicInfoColumns, to comic_views and
// comic_subscribes. Their order counts, because the finished statements are compared as text.
const std::vector<std::pair<std::string, std::string>> kComicSimpleColumns = {
    {"id", "text"},
    {"created_at", "datetime"},
    {"updated_at", "datetime"},
    {"title", "text"},
    {"author", "text"},
    {"pages_count", "integer"},
    {"eps_count", "integer"},
    {"finished", "numeric"},
    {"categories", "text"},
    {"thumb_original_name", "text"},
    {"thumb_file_server", "text"},
    {"thumb_path", "text"},
};

// Takes head by value, so the tail is appended to a copy and the shared constant lists stay as
// they are for the next table.
std::vector<std::pair<std::string, std::string>> Concat(
    std::vector<std::pair<std::string, std::string>> head,
    const std::vector<std::pair<std::string, std::string>>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Copies kComicSimpleColumns during start-up, so it must stay below that list: namespace-scope
// objects in one source file are initialized in the order they are defined. The result has 12 + 9
// = 21 columns.
const std::vector<std::pair<std::string, std::string>> kComicInfoColumns =
    Concat(kComicSimpleColumns, {{"likes_count", "integer"},
                                 {"description", "text"},
                                 {"chinese_team", "text"},
                                 {"tags", "text"},
                                 {"allow_download", "numeric"},
                                 {"views_count", "integer"},
                                 {"is_favourite", "numeric"},
                                 {"is_liked", "numeric"},
                                 {"comments_count", "integer"}});

// SQLite keeps the text of each CREATE statement in sqlite_master, so this test pins spelling,
// quoting, column types and column order, not merely which columns exist. Any schema change in the
// store has to be mirrored here.
TEST_F(ComicCenterTest, CreatesTheTablesInOrderWithTheirColumnsAndIndexes) {
  // In a newly made database the rowid order of sqlite_master follows creation order, so this also
  // fixes the sequence in which the tables are made.
  EXPECT_EQ(file_.Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::string>{"comic_views", "remote_images", "comic_downloads",
                                      "comic_download_eps", "comic_download_pictures",
                                      "comic_subscribes", "reader_positions"}));
  // Pairs a table name, used for the lookup and the trace, with the whole statement expected for
  // it.
  const std::pair<std::string, std::string> tables[] = {
      {"comic_views",
       CreateTable("comic_views",
                   Concat(kComicInfoColumns, {{"last_view_time", "datetime"},
                                              {"last_view_ep_order", "integer"},
                                              {"last_view_ep_title", "text"},
                                              {"last_view_picture_rank", "integer"}}),
                   "id")},
      {"remote_images", CreateTable("remote_images",
                                    {{"id", "integer"},
                                     {"created_at", "datetime"},
                                     {"updated_at", "datetime"},
                                     {"deleted_at", "datetime"},
                                     {"file_server", "text"},
                                     {"path", "text"},
                                     {"file_size", "integer"},
                                     {"format", "text"},
                                     {"width", "integer"},
                                     {"height", "integer"},
                                     {"local_path", "text"}},
                                    "id")},
      {"comic_downloads",
       CreateTable("comic_downloads",
                   Concat(kComicSimpleColumns, {{"description", "text"},
                                                {"chinese_team", "text"},
                                                {"tags", "text"},
                                                {"selected_ep_count", "integer"},
                                                {"selected_picture_count", "integer"},
                                                {"download_ep_count", "integer"},
                                                {"download_picture_count", "integer"},
                                                {"download_finished", "numeric"},
                                                {"download_finished_time", "datetime"},
                                                {"download_failed", "numeric"},
                                                {"deleting", "numeric"},
                                                {"thumb_file_size", "integer"},
                                                {"thumb_format", "text"},
                                                {"thumb_width", "integer"},
                                                {"thumb_height", "integer"},
                                                {"thumb_local_path", "text"},
                                                {"pause", "numeric"},
                                                {"from_degenerator", "text"},
                                                {"custom_folder", "text"}}),
                   "id")},
      {"comic_download_eps", CreateTable("comic_download_eps",
                                         {{"comic_id", "text"},
                                          {"id", "text"},
                                          {"updated_at", "datetime"},
                                          {"ep_order", "integer"},
                                          {"title", "text"},
                                          {"fetched_pictures", "numeric"},
                                          {"selected_picture_count", "integer"},
                                          {"download_picture_count", "integer"},
                                          {"download_finished", "numeric"},
                                          {"download_finished_time", "datetime"},
                                          {"download_failed", "numeric"}},
                                         "id")},
      {"comic_download_pictures", CreateTable("comic_download_pictures",
                                              {{"id", "text"},
                                               {"comic_id", "text"},
                                               {"ep_id", "text"},
                                               {"ep_order", "integer"},
                                               {"rank_in_ep", "integer"},
                                               {"download_finished", "numeric"},
                                               {"download_finished_time", "datetime"},
                                               {"download_failed", "numeric"},
                                               {"original_name", "text"},
                                               {"file_server", "text"},
                                               {"path", "text"},
                                               {"file_size", "integer"},
                                               {"format", "text"},
                                               {"width", "integer"},
                                               {"height", "integer"},
                                               {"local_path", "text"}},
                                              "id")},
      {"comic_subscribes",
       CreateTable("comic_subscribes",
                   Concat(kComicInfoColumns, {{"subscribe_time", "datetime"},
                                              {"update_subscribe_time", "datetime"},
                                              {"new_ep_count", "integer"}}),
                   "id")},
      {"reader_positions", CreateTable("reader_positions",
                                       {{"user", "text"},
                                        {"document", "text"},
                                        {"progress", "text"},
                                        {"percentage", "real"},
                                        {"device", "text"},
                                        {"device_id", "text"},
                                        {"synced_at", "datetime"}},
                                       "user`,`document")},
  };
  for (const auto& [name, sql] : tables) {
    SCOPED_TRACE(name);
    // Looking up by name alone is enough to find one row, since SQLite does not let a table and an
    // index share a name.
    EXPECT_EQ(file_.One("SELECT sql FROM sqlite_master WHERE name = '" + name + "'"), sql);
  }
  // Indexes that SQLite makes by itself for primary keys have a NULL sql column, and the filter
  // drops them. The rest come back sorted by name, so a new index belongs at its alphabetical
  // place in the list, not at the end.
  EXPECT_EQ(
      file_.Column("SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                   "ORDER BY name"),
      (std::vector<std::string>{
          "CREATE INDEX `download_cf` ON `comic_downloads`(`custom_folder`)",
          "CREATE INDEX `idx_comic_id` ON `comic_download_eps`(`comic_id`)",
          "CREATE INDEX `idx_ep_id` ON `comic_download_pictures`(`ep_id`)",
          "CREATE INDEX `idx_ep_order` ON `comic_download_pictures`(`ep_order`)",
          "CREATE INDEX `idx_fp` ON `comic_download_pictures`(`file_server`,`path`)",
          "CREATE INDEX `idx_pictures_comic_id` ON `comic_download_pictures`(`comic_id`)",
          "CREATE INDEX `idx_remote_images_deleted_at` ON `remote_images`(`deleted_at`)",
          "CREATE INDEX `idx_remote_images_last_use` ON "
          "`remote_images`(`deleted_at`,`updated_at`)",
          "CREATE INDEX `idx_subscribe_time` ON `comic_subscribes`(`subscribe_time`)",
          "CREATE INDEX `idx_update_subscribe_time` ON `comic_subscribes`(`update_subscribe_time`)",
          "CREATE UNIQUE INDEX `uk_fp` ON `remote_images`(`file_server`,`path`)",
      }));
}

// Shows both what ResetAll changes and what it must leave alone: failure flags go to zero and
// update times move, while the finished, deleting and pause flags keep their seeded values.
TEST_F(ComicCenterTest, ResetAllClearsEveryFailedFlagAndStampsComicsAndEpisodes) {
  // The rows differ on purpose: c1 has only failed, c2 has each flag set, and c3 is paused but
  // never failed. The 2020 update times lie far enough back that a row ResetAll skipped would fall
  // outside the window measured below.
  file_.Exec(
      "INSERT INTO comic_downloads (id, updated_at, download_failed, download_finished,"
      " deleting, pause) VALUES"
      " ('c1', '2020-01-01 00:00:00+00:00', 1, 0, 0, 0),"
      " ('c2', '2020-01-01 00:00:00+00:00', 1, 1, 1, 1),"
      " ('c3', '2020-01-01 00:00:00+00:00', 0, 0, 0, 1);"
      "INSERT INTO comic_download_eps (comic_id, id, updated_at, download_failed,"
      " download_finished) VALUES"
      " ('c1', 'e1', '2020-01-01 00:00:00+00:00', 1, 0),"
      " ('c2', 'e2', '2020-01-01 00:00:00+00:00', 1, 1);"
      "INSERT INTO comic_download_pictures (id, comic_id, ep_id, download_failed,"
      " download_finished) VALUES ('p1', 'c1', 'e1', 1, 0), ('p2', 'c2', 'e2', 1, 1)");
  // Taken on both sides of the call, the two readings bound the time that ResetAll may write, so
  // no fixed clock is needed.
  Time before = Time::Now();
  ASSERT_TRUE(ResetAll(store()));
  Time after = Time::Now();

  for (const char* table : {"comic_downloads", "comic_download_eps", "comic_download_pictures"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(file_.One(std::string("SELECT count(*) FROM ") + table + " WHERE download_failed"),
              "0");
    // One finished row was seeded in each table (c2, e2 and p2), so a count of 1 shows that
    // clearing the failure flag did not touch the finished flag.
    EXPECT_EQ(file_.One(std::string("SELECT count(*) FROM ") + table + " WHERE download_finished"),
              "1");
  }
  // Joins id, deleting and pause into one string per row: c2 with both flags set reads c211, and
  // c3 with only pause set reads c301.
  EXPECT_EQ(file_.Column("SELECT id || deleting || pause FROM comic_downloads ORDER BY id"),
            (std::vector<std::string>{"c100", "c211", "c301"}));
  // Pictures are left out because comic_download_pictures has no updated_at column. The loop reads
  // each comic row, so c3 must be stamped too although it had no failure to clear.
  for (const char* table : {"comic_downloads", "comic_download_eps"}) {
    SCOPED_TRACE(table);
    for (const auto& text : file_.Column(std::string("SELECT updated_at FROM ") + table)) {
      auto stamped = Time::ParseDatabase(text);
      // Has to be an ASSERT, since the next two checks dereference the parsed time.
      ASSERT_TRUE(stamped) << stamped.error().message;
      // Written as "not less" and "not greater" so that a stamp equal to either bound still
      // passes.
      EXPECT_NE(stamped->CompareInstant(before), std::strong_ordering::less) << text;
      EXPECT_NE(stamped->CompareInstant(after), std::strong_ordering::greater) << text;
    }
  }
  ASSERT_TRUE(ResetAll(store()));  // nothing left to clear is not an error
}

TEST_F(ComicCenterTest, TransactionCommitsOnSuccessAndRollsBackOnFailure) {
  ComicView view;
  view.id = "c1";
  // The callback works on the connection handed to it, which makes its write part of this
  // transaction. It calls the NoLock form because Transaction already holds the lock while the
  // callback runs.
  ASSERT_TRUE(Transaction(store(), [&](platform::sql::Connection& connection) {
    return NoLockActionViewComicUpdateInfoDB(view, connection);
  }));
  EXPECT_EQ(file_.One("SELECT count(*) FROM comic_views"), "1");

  view.id = "c2";
  // The explicit return type lets both ways out of the lambda, the early return in TRY and the
  // Fail at the end, produce the same Result<void>.
  auto failed =
      Transaction(store(), [&](platform::sql::Connection& connection) -> platform::Result<void> {
        // Writes c2 before failing, so that there is a change to undo; a callback that failed at
        // once would not exercise the rollback.
        TRY(NoLockActionViewComicUpdateInfoDB(view, connection));
        return platform::Fail(platform::ErrorKind::kInvalidInput, "import stopped");
      });
  ASSERT_FALSE(failed);
  // The callback's own message must reach the caller of Transaction, which also proves that the
  // failure came from the Fail line and not from the write before it.
  EXPECT_EQ(failed.error().message, "import stopped");
  EXPECT_EQ(file_.Column("SELECT id FROM comic_views"), std::vector<std::string>{"c1"});

  // The lock is free again after either outcome.
  ASSERT_TRUE(VACUUM(store()));
}

TEST_F(ComicCenterTest, VacuumCompactsTheFile) {
  // Inserts 200 rows whose descriptions are 4000 characters each (2000 random bytes in hex), then
  // deletes them. That is about 800,000 characters, enough to leave many emptied pages on the free
  // list.
  file_.Exec(
      "INSERT INTO comic_views (id, description) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
      "SELECT i+1 FROM n WHERE i < 200) SELECT 'c' || i, hex(randomblob(2000)) FROM n;"
      "DELETE FROM comic_views");
  // Guards the premise: if deleting had left no free pages, the zero expected after VACUUM would
  // prove nothing.
  ASSERT_NE(file_.One("PRAGMA freelist_count"), "0");
  ASSERT_TRUE(VACUUM(store()));
  EXPECT_EQ(file_.One("PRAGMA freelist_count"), "0");
}

// Operations from many threads, compaction among them, take their turns on the one lock.
TEST_F(ComicCenterTest, OperationsFromManyThreadsRunInTurn) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  // Threads only count their failed rounds here; the verdict is given on the main thread after the
  // joins. The counter is atomic because several threads may raise it at once.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value, as it moves on while the thread runs. The fixture
    // and the counter are used by reference, which holds because the threads are joined before the
    // test returns.
    threads.emplace_back([this, t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        ComicView view;
        // Each thread keeps to its own id, so however the threads interleave, the last write to a
        // row comes from round 24 of its owner.
        view.id = "c" + std::to_string(t);
        view.title = "round " + std::to_string(round);
        // The chain stops at its first failure, so a round adds at most one to the counter.
        bool ok = ViewComicUpdateInfo(store(), view).has_value() &&
                  ViewEpAndPicture(store(), view.id, round, "ep", round).has_value() &&
                  ViewLogPage(store(), 0, -1).has_value();
        // Only thread 0 compacts, in rounds 0, 5, 10, 15 and 20, while the other threads may be in
        // the middle of their own rounds.
        if (t == 0 && round % 5 == 0) ok = ok && VACUUM(store()).has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // DISTINCT folds equal rows together, so a single "round 24:24" means each row holds the title
  // and the episode order of the last round. The count below then shows that no thread's row is
  // missing among the six.
  EXPECT_EQ(file_.Column("SELECT DISTINCT title || ':' || last_view_ep_order FROM comic_views"),
            std::vector<std::string>{"round 24:24"});
  EXPECT_EQ(file_.One("SELECT count(*) FROM comic_views"), std::to_string(kThreads));
}

TEST_F(ComicCenterTest, RecordsWriteTheirJsonKeysInColumnOrder) {
  // Default records expose each key with its zero value, a zero time being written as year 1. Key
  // spelling is not uniform and has to be kept: updated_at stands beside comicId, and
  // downloadFinish here is downloadFinished in ComicDownload.
  EXPECT_EQ(platform::ToJson(ComicDownloadEp{}),
            R"({"comicId":"","id":"","updated_at":"0001-01-01T00:00:00Z","epOrder":0,"title":"",)"
            R"("fetchedPictures":false,"selectedPictureCount":0,"downloadPictureCount":0,)"
            R"("downloadFinish":false,"downloadFinishTime":"0001-01-01T00:00:00Z",)"
            R"("downloadFailed":false})");
  // OriginalName begins with a capital, unlike its neighbours; the comparison is on exact text, so
  // changing its case breaks the match.
  EXPECT_EQ(platform::ToJson(ComicDownloadPicture{}),
            R"({"id":"","comicId":"","epId":"","epOrder":0,"rankInEp":0,"downloadFinish":false,)"
            R"("downloadFinishTime":"0001-01-01T00:00:00Z","downloadFailed":false,)"
            R"("OriginalName":"","fileServer":"","path":"","fileSize":0,"format":"","width":0,)"
            R"("height":0,"localPath":""})");
  // Ends in a comma, so it can only be used where more keys follow. ComicDownload takes it
  // directly, ComicSubscribe through info.
  const std::string simple =
      R"("id":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z",)"
      R"("title":"","author":"","pagesCount":0,"epsCount":0,"finished":false,"categories":"",)"
      R"("thumbOriginalName":"","thumbFileServer":"","thumbPath":"",)";
  EXPECT_EQ(platform::ToJson(ComicDownload{}),
            "{" + simple +
                R"("description":"","chineseTeam":"","tags":"","selectedEpCount":0,)"
                R"("selectedPictureCount":0,"downloadEpCount":0,"downloadPictureCount":0,)"
                R"("downloadFinished":false,"downloadFinishedTime":"0001-01-01T00:00:00Z",)"
                R"("downloadFailed":false,"deleting":false,"thumbFileSize":0,"thumbFormat":"",)"
                R"("thumbWidth":0,"thumbHeight":0,"thumbLocalPath":"","pause":false,)"
                R"("fromDegenerator":"","customFolder":""})");
  const std::string info =
      simple +
      R"("likesCount":0,"description":"","chineseTeam":"","tags":"","allowDownload":false,)"
      R"("viewsCount":0,"isFavourite":false,"isLiked":false,"commentsCount":0,)";
  EXPECT_EQ(platform::ToJson(ComicSubscribe{}),
            "{" + info +
                R"("subscribeTime":"0001-01-01T00:00:00Z",)"
                R"("updateSubscribeTime":"0001-01-01T00:00:00Z","newEpCount":0})");
  // This record writes no keys at all, although its table has eleven columns.
  EXPECT_EQ(platform::ToJson(RemoteImage{}), "{}");
}

}  // namespace
}  // namespace tovaki::comic_center
