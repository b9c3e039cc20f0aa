/*
 * Runs the remote image index of the comic database against real SQLite files and checks what each
 * call leaves in the table. A test writes through the store and then looks at the same file
 * through a second connection, file_, so the expectations rest on stored text and not on what the
 * store reports. That second connection also backdates rows, drops the index or drops the table to
 * set up states that the store calls alone would not give. The second fixture builds on the first
 * and covers trimming: picking the longest unused rows, deleting them, and emptying the table with
 * a compaction.
 */
#include "tovaki/database/comic_center/remote_image.h"

#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <vector>

#include "support/sqlite_file.h"
#include "tovaki/database/comic_center/comic_center.h"

namespace tovaki::comic_center {
namespace {

// Written in the form the stored times have, and earlier than the '2021-01-01' that the queries
// compare with, so a row still holding it counts as untouched.
constexpr char kOld[] = "2020-01-01 00:00:00+00:00";

// Member order matters: file_ takes its path from folder_, so folder_ must be built first, and it
// is destroyed last, after both connections are gone. The store opens later, in SetUp, which is
// why it sits in an optional.
class RemoteImageIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.emplace(InitDBConnect(folder_.path())); }

  Store& store() { return *store_; }

  // Two images differ in key only by path, since the server is fixed. The times stay at their
  // defaults, which leaves it to the save to fill them in.
  static RemoteImage Image(std::string path, std::string format, int64_t size) {
    RemoteImage image;
    image.file_server = "https://img1.qiro.invalid";
    image.path = std::move(path);
    image.file_size = size;
    image.format = std::move(format);
    image.width = 10;
    image.height = 20;
    // Reads image.path because the parameter was moved from above; "a.jpg" gives "name-of-a.jpg".
    image.local_path = "name-of-" + image.path;
    return image;
  }

  testing::ScratchDatabases folder_;
  std::optional<Store> store_;
  testing::SqliteFile file_{folder_.path() + "/comic_center.db"};
};

TEST_F(RemoteImageIndexTest, SavingAgainUpdatesTheRowButKeepsItsIdAndCreationTime) {
  ASSERT_TRUE(SaveRemoteImage(store(), Image("a.jpg", "jpeg", 100)));
  ASSERT_TRUE(SaveRemoteImage(store(), Image("b.jpg", "jpeg", 200)));
  // Backdates both rows, so that a time written by the second save stands out from those of the
  // first.
  file_.Exec(std::string("UPDATE remote_images SET created_at = '") + kOld + "', updated_at = '" +
             kOld + "'");

  RemoteImage again = Image("a.jpg", "png", 300);
  again.width = 30;
  again.height = 40;
  again.local_path = "other";
  ASSERT_TRUE(SaveRemoteImage(store(), again));

  EXPECT_EQ(file_.One("SELECT count(*) FROM remote_images"), "2");
  // One text holds the whole row: id 1 and the old creation time survive, the 1 after them says
  // updated_at moved past 2021, and the rest are the values of the second save.
  EXPECT_EQ(
      file_.One("SELECT id || ' ' || created_at || ' ' || (updated_at > '2021-01-01') || ' ' || "
                "file_size || ' ' || format || ' ' || width || 'x' || height || ' ' || "
                "local_path FROM remote_images WHERE path = 'a.jpg'"),
      std::string("1 ") + kOld + " 1 300 png 30x40 other");
  // The neighbour keeps its old time, so the update went by key and did not touch the whole table.
  EXPECT_EQ(file_.One("SELECT updated_at FROM remote_images WHERE path = 'b.jpg'"), kOld);

  auto found = FindRemoteImage(store(), "https://img1.qiro.invalid", "a.jpg");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, 1u);
  EXPECT_EQ(found->format, "png");
  EXPECT_EQ(found->local_path, "other");
  EXPECT_FALSE(found->deleted_at.has_value());
}

TEST_F(RemoteImageIndexTest, LookupsMatchBothTextsExactlyAndSkipSoftDeletedRows) {
  ASSERT_TRUE(SaveRemoteImage(store(), Image("a.jpg", "jpeg", 1)));
  // One added slash, or one letter in another case, makes a different key; nothing is normalised
  // before the comparison.
  EXPECT_FALSE(FindRemoteImage(store(), "https://img1.qiro.invalid/", "a.jpg"));
  EXPECT_FALSE(FindRemoteImage(store(), "https://img1.qiro.invalid", "A.jpg"));
  EXPECT_FALSE(FindRemoteImage(store(), "", ""));

  // Rows written by an outside tool: the unique index spans both columns, so only a deleted row
  // may share the key once the index is gone.
  file_.Exec(
      "DROP INDEX uk_fp;"
      "INSERT INTO remote_images (id, file_server, path, format, deleted_at) VALUES "
      "(7, 'https://img1.qiro.invalid', 'a.jpg', 'gif', NULL),"
      "(5, 'https://img1.qiro.invalid', 'c.jpg', 'gif', '2021-01-01 00:00:00+00:00'),"
      "(9, 'https://img1.qiro.invalid', 'c.jpg', 'webp', NULL)");
  // Rows 1 and 7 are now both live under the same key, and the lower id has to win.
  auto lowest = FindRemoteImage(store(), "https://img1.qiro.invalid", "a.jpg");
  ASSERT_TRUE(lowest);
  EXPECT_EQ(lowest->id, 1u);
  // Here the lower id, 5, is soft-deleted, so the lookup must pass over it and return 9.
  auto live = FindRemoteImage(store(), "https://img1.qiro.invalid", "c.jpg");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->id, 9u);
  EXPECT_EQ(live->format, "webp");
}

TEST_F(RemoteImageIndexTest, TheHitStampSetsBothTimesOfOneRow) {
  ASSERT_TRUE(SaveRemoteImage(store(), Image("a.jpg", "jpeg", 1)));
  ASSERT_TRUE(SaveRemoteImage(store(), Image("b.jpg", "jpeg", 1)));
  file_.Exec(std::string("UPDATE remote_images SET created_at = '") + kOld + "', updated_at = '" +
             kOld + "'");
  // Ids follow the order of the saves in a fresh table, so 2 is "b.jpg".
  UpdateTimeCacheImageTime(store(), 2);
  UpdateTimeCacheImageTime(store(), 99);  // no such row: nothing happens
  // Each text is the id, whether created_at is recent, and whether both times agree. "1 0 1" is
  // the row left alone, "2 1 1" the stamped one with a single time in both columns.
  EXPECT_EQ(file_.Column("SELECT id || ' ' || (created_at > '2021-01-01') || ' ' || "
                         "(created_at = updated_at) FROM remote_images ORDER BY id"),
            (std::vector<std::string>{"1 0 1", "2 1 1"}));
}

TEST_F(RemoteImageIndexTest, ABatchOfStampsGivesEachRowItsOwnTime) {
  for (const char* path : {"a.jpg", "b.jpg", "c.jpg"}) {
    ASSERT_TRUE(SaveRemoteImage(store(), Image(path, "jpeg", 1)));
  }
  file_.Exec(std::string("UPDATE remote_images SET created_at = '") + kOld + "', updated_at = '" +
             kOld + "'");
  const auto first = platform::Time::FromUnix(1'700'000'000);
  const auto third = platform::Time::FromUnixMillis(1'700'000'123'456);
  // The ids are out of order, 42 has no row and row 2 is left out, so a stamp applied by position
  // instead of by id would show.
  const CacheImageTime stamps[] = {{3, third}, {1, first}, {42, first}};
  ASSERT_TRUE(UpdateTimeCacheImageTimes(store(), stamps));
  // An empty batch counts as success and must leave the stamps of the call before it in place.
  ASSERT_TRUE(UpdateTimeCacheImageTimes(store(), {}));
  EXPECT_EQ(file_.Column("SELECT created_at || ' ' || updated_at FROM remote_images ORDER BY id"),
            (std::vector<std::string>{first.DatabaseText() + " " + first.DatabaseText(),
                                      std::string(kOld) + " " + kOld,
                                      third.DatabaseText() + " " + third.DatabaseText()}));
}

TEST_F(RemoteImageIndexTest, DatabaseFailuresOfLookupAndSingleStampAreFatalOfABatchReturned) {
  // With the table gone each later statement fails in SQLite, which shows how each call reports a
  // database error.
  file_.Exec("DROP TABLE remote_images");
  // The inner handler checks the message and throws again, because EXPECT_THROW itself looks at
  // nothing but the type.
  EXPECT_THROW(
      {
        try {
          (void)FindRemoteImage(store(), "a", "b");
        } catch (const platform::FatalError& error) {
          EXPECT_STREQ(error.what(), "no such table: remote_images");
          throw;
        }
      },
      platform::FatalError);
  EXPECT_THROW(UpdateTimeCacheImageTime(store(), 1), platform::FatalError);
  const CacheImageTime stamp{1, platform::Time::Now()};
  // The braces pass a pointer and a length, a batch of one that views the local stamp.
  auto stamped = UpdateTimeCacheImageTimes(store(), {&stamp, 1});
  ASSERT_FALSE(stamped);
  EXPECT_EQ(stamped.error(),
            (platform::Error{platform::ErrorKind::kDatabase, "no such table: remote_images"}));
  auto saved = SaveRemoteImage(store(), Image("a.jpg", "jpeg", 1));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "no such table: remote_images");
}

// Rows saved at `used` each, as (path, time); paths must be unique.
class RemoteImageTrimTest : public RemoteImageIndexTest {
 protected:
  // Inside this class the name hides the namespace's Store type. The trim tests depend on the save
  // keeping the times given here. A failed ASSERT leaves this helper but not the calling test.
  void Store(const std::vector<std::pair<std::string, platform::Time>>& rows) {
    for (const auto& [path, used] : rows) {
      RemoteImage image = Image(path, "jpeg", 1);
      image.created_at = used;
      image.updated_at = used;
      ASSERT_TRUE(SaveRemoteImage(store(), image));
    }
  }

  static std::vector<std::string> Paths(const std::vector<RemoteImage>& rows) {
    std::vector<std::string> paths;
    for (const auto& row : rows) paths.push_back(row.path);
    return paths;
  }

  // Has no filter on deleted_at, so soft-deleted rows would be listed too.
  std::vector<std::string> Left() {
    return file_.Column("SELECT path FROM remote_images ORDER BY path");
  }

  // Makes free pages in the file, which only a compaction gives back.
  void LeaveFreePages() {
    // Writes 200 rows of 4000 hex digits, about 800 kB, then drops the table so that its pages go
    // to the free list.
    file_.Exec(
        "CREATE TABLE filler (v);"
        "INSERT INTO filler WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
        "i < 200) SELECT hex(randomblob(2000)) FROM n;"
        "DROP TABLE filler");
    // Without this check a later count of "0" could pass with nothing ever compacted.
    ASSERT_NE(file_.One("PRAGMA freelist_count"), "0");
  }
};

// The cut-off is 06:05:02.5 UTC. The row at 06:05:02.1 is earlier, yet it is not selected, because
// the comparison works on whole seconds and leaves out the cut-off's own second.
TEST_F(RemoteImageTrimTest, TheEarliestAreThoseUsedBeforeTheCutOffSecondOldestFirst) {
  using platform::Time;
  Store({
      {"second_after", Time::FromUnix(1709964303)},
      {"same_second_later", Time::FromUnix(1709964302, 900'000'000)},
      {"second_before", Time::FromUnix(1709964301, 999'000'000)},
      {"same_second_earlier", Time::FromUnix(1709964302, 100'000'000)},
      // The instant counts, whatever offset the text carries.
      {"before_in_another_zone", Time::FromUnix(1709964290, 0, 8 * 3600)},
      {"after_in_another_zone", Time::FromUnix(1709964303, 123'456'789, -5 * 3600)},
      // Nine digits of seconds: a text comparison would put it after every later time.
      {"in_1999", Time::FromUnix(915148800)},
      {"soft_deleted", Time::FromUnix(915148800)},
  });
  // Shares its time with "in_1999", so the deletion mark alone keeps it out of the result.
  file_.Exec("UPDATE remote_images SET deleted_at = updated_at WHERE path = 'soft_deleted'");
  const Time cut_off = Time::FromUnix(1709964302, 500'000'000, Time::Now().OffsetSeconds());

  auto all = EarliestRemoteImage(store(), cut_off, 10);
  ASSERT_TRUE(all) << all.error().message;
  // In the order of the stored texts: 06:05:01 UTC before 14:04:50 at +08:00.
  EXPECT_EQ(Paths(*all),
            (std::vector<std::string>{"in_1999", "second_before", "before_in_another_zone"}));
  // The limit cuts the sorted list, so the two earliest texts remain.
  auto two = EarliestRemoteImage(store(), cut_off, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(Paths(*two), (std::vector<std::string>{"in_1999", "second_before"}));
  // The cut-off equals the time of "in_1999", and a row used in that very second is not before it.
  auto none = EarliestRemoteImage(store(), Time::FromUnix(915148800), 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RemoteImageTrimTest, ADeleteTakesOnlyListedRowsStillUnusedSinceTheCutOff) {
  const platform::Time old = platform::Time::FromUnix(1'600'000'000);
  Store({{"a", old}, {"b", old}, {"c", old}, {"d", old}});
  const platform::Time cut_off = platform::Time::FromUnix(1'700'000'000);
  // The limit of 3 leaves "d" unlisted although it is just as old as the others.
  auto selected = EarliestRemoteImage(store(), cut_off, 3);
  ASSERT_TRUE(selected);
  ASSERT_EQ(Paths(*selected), (std::vector<std::string>{"a", "b", "c"}));
  // "b" is used between the query and the delete.
  file_.Exec("UPDATE remote_images SET updated_at = '2024-01-01 00:00:00+00:00' WHERE path = 'b'");

  // The delete tests the time again for each listed row. "b" now lies after the cut-off and stays,
  // and the returned rows name just those really removed.
  auto removed = DeleteRemoteImages(store(), *selected, cut_off);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(Paths(*removed), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Left(), (std::vector<std::string>{"b", "d"}));
  auto none = DeleteRemoteImages(store(), {}, cut_off);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Left(), (std::vector<std::string>{"b", "d"}));
}

TEST_F(RemoteImageTrimTest, RemovingAllEmptiesAndCompactsUnlessTheDeleteFails) {
  // Both rows were used just now, which shows that removing all ignores age.
  Store({{"a", platform::Time::Now()}, {"b", platform::Time::Now()}});
  LeaveFreePages();
  ASSERT_TRUE(RemoveAllRemoteImage(store()));
  EXPECT_TRUE(Left().empty());
  EXPECT_EQ(file_.One("PRAGMA freelist_count"), "0");

  // The compaction above emptied the free list, so new free pages are needed to see whether the
  // failing call compacts.
  LeaveFreePages();
  file_.Exec("DROP TABLE remote_images");
  const platform::Error missing{platform::ErrorKind::kDatabase, "no such table: remote_images"};
  auto removed = RemoveAllRemoteImage(store());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), missing);
  EXPECT_NE(file_.One("PRAGMA freelist_count"), "0");  // no compaction after the failed delete
  auto earliest = EarliestRemoteImage(store(), platform::Time::Now(), 10);
  ASSERT_FALSE(earliest);
  EXPECT_EQ(earliest.error(), missing);
  const RemoteImage row = Image("a", "jpeg", 1);
  auto deleted = DeleteRemoteImages(store(), {&row, 1}, platform::Time::Now());
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), missing);
}

}  // namespace
}  // namespace tovaki::comic_center
