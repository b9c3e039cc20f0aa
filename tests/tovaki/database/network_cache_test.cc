/*
 * Tests a key-value cache kept in a SQLite file: saving and loading by key, freshness by age, and
 * removal by exact key, LIKE pattern or date. SaveCache stamps rows with the present time, so a
 * test that needs an old row calls SetSavedAt after it. A load that finds no row or a stale one
 * gives an empty string, while a database failure throws a FatalError; the removals hand errors
 * back in their result. Tests read the table through plain SQL as well, to tell a row that is gone
 * from one that is only stale.
 */
#include "tovaki/database/network_cache/network_cache.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/sqlite_file.h"

namespace tovaki::network_cache {
namespace {

using platform::Time;
using namespace std::chrono_literals;

class NetworkCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.emplace(InitDBConnect(folder_.path())); }

  Store& store() { return *store_; }

  // The local offset of now, which the stored times carry.
  static int32_t LocalOffset() { return Time::Now().OffsetSeconds(); }

  // Works on a row already saved under exactly this key; for another key the UPDATE changes
  // nothing and raises no error, so SaveCache has to come first.
  void SetSavedAt(const std::string& key, const Time& time) {
    file_.Exec("UPDATE network_caches SET created_at = '" + time.DatabaseText() +
               "', updated_at = '" + time.DatabaseText() + "' WHERE k = '" + key + "'");
  }

  std::vector<std::string> Keys() {
    return file_.Column("SELECT k FROM network_caches ORDER BY k");
  }

  // Makes free pages in the file, which only a compaction gives back.
  void LeaveFreePages() {
    // Two hundred rows of 4000 hex digits each are added and deleted again; SQLite keeps their
    // pages in the file for reuse.
    file_.Exec(
        "INSERT INTO network_caches (k, v) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
        "FROM n WHERE i < 200) SELECT 'FILLER$' || i, hex(randomblob(2000)) FROM n;"
        "DELETE FROM network_caches WHERE k LIKE 'FILLER$%'");
    // Without free pages the later checks for 0 would prove nothing. A failure here leaves this
    // helper, not the test that called it.
    ASSERT_NE(file_.One("PRAGMA freelist_count"), "0");
  }

  testing::ScratchDatabases folder_;
  testing::SqliteFile file_{folder_.path() + "/network_cache.db"};
  std::optional<Store> store_;
};

TEST_F(NetworkCacheTest, CreatesTheTableWithItsUniqueKey) {
  EXPECT_EQ(file_.One("SELECT sql FROM sqlite_master WHERE name = 'network_caches'"),
            "CREATE TABLE `network_caches` (`id` integer,`created_at` datetime,`updated_at` "
            "datetime,`deleted_at` datetime,`k` text,`v` text,PRIMARY KEY (`id`))");
  // Indexes that SQLite makes by itself have no SQL text and are left out.
  EXPECT_EQ(file_.Column("SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                         "ORDER BY name"),
            (std::vector<std::string>{
                "CREATE INDEX `idx_network_caches_deleted_at` ON `network_caches`(`deleted_at`)",
                "CREATE UNIQUE INDEX `uk_k` ON `network_caches`(`k`)"}));
}

TEST_F(NetworkCacheTest, ASecondSaveOverwritesTheRowAndRestampsBothTimes) {
  SaveCache(store(), "COMIC_INFO$abc", R"({"id":"abc"})");
  EXPECT_EQ(LoadCache(store(), "COMIC_INFO$abc", 7 * 24h), R"({"id":"abc"})");
  // Moves the first save back to 2023, so that the new stamps cannot be mistaken for the old ones.
  SetSavedAt("COMIC_INFO$abc", Time::FromUnix(1700000000, 0, LocalOffset()));
  const std::string id = file_.One("SELECT id FROM network_caches");

  Time before = Time::Now();
  SaveCache(store(), "COMIC_INFO$abc", R"({"id":"abc","title":"t"})");
  Time after = Time::Now();

  EXPECT_EQ(file_.One("SELECT count(*) || ':' || id FROM network_caches"), "1:" + id);
  EXPECT_EQ(file_.One("SELECT created_at = updated_at AND deleted_at IS NULL FROM network_caches"),
            "1");
  auto saved = Time::ParseDatabase(file_.One("SELECT updated_at FROM network_caches"));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_NE(saved->CompareInstant(before), std::strong_ordering::less);
  EXPECT_NE(saved->CompareInstant(after), std::strong_ordering::greater);
  EXPECT_EQ(saved->OffsetSeconds(), LocalOffset());
  EXPECT_EQ(LoadCache(store(), "COMIC_INFO$abc", 7 * 24h), R"({"id":"abc","title":"t"})");
}

TEST_F(NetworkCacheTest, ARowIsFreshOnlyStrictlyAfterTheCutOff) {
  SaveCache(store(), "CATEGORIES", "[]");
  auto saved = Time::ParseDatabase(file_.One("SELECT updated_at FROM network_caches"));
  ASSERT_TRUE(saved) << saved.error().message;
  // A row saved exactly at the cut-off is stale; with the cut-off one nanosecond earlier it is
  // fresh.
  EXPECT_EQ(LoadCacheSavedAfter(store(), "CATEGORIES", *saved), "");
  EXPECT_EQ(LoadCacheSavedAfter(
                store(), "CATEGORIES",
                Time::FromUnix(saved->UnixSeconds(), saved->Nanos() - 1, saved->OffsetSeconds())),
            "[]");

  const Time now = Time::Now();
  // Saved two hours and five seconds ago: too old for a limit of two hours, within one of three.
  SetSavedAt("CATEGORIES", Time::FromUnix(now.UnixSeconds() - 2 * 3600 - 5, 0, LocalOffset()));
  EXPECT_EQ(LoadCache(store(), "CATEGORIES", 2h), "");
  EXPECT_EQ(LoadCache(store(), "CATEGORIES", 3h), "[]");
  EXPECT_EQ(LoadCache(store(), "COLLECTIONS", 3h), "");
}

// A row saved before a change to summer time, or by a machine in another zone, carries another
// offset than the cut-off: freshness goes by the instant, and the stored text stays as it was.
TEST_F(NetworkCacheTest, FreshnessGoesByTheInstantWhateverOffsetTheRowWasSavedWith) {
  struct Case {
    int32_t offset_minutes;
    int64_t age_minutes;
    bool fresh;
  };
  // The limit is 120 minutes, so 119 is fresh and 121 is not. Text comparison would fail here: at
  // 12:00 UTC the cut-off is 10:00, and a row saved at 09:00 UTC with offset +14:00 reads 23:00,
  // which looks newer.
  const Case cases[] = {
      {14 * 60, 60, true},    {14 * 60, 180, false},    {-12 * 60, 60, true},
      {-12 * 60, 180, false}, {5 * 60 + 30, 119, true}, {-(9 * 60 + 30), 121, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "offset " << c.offset_minutes << " min, saved " << c.age_minutes << " min ago");
    SaveCache(store(), "LEADERBOARD$H24", "[1]");
    const Time now = Time::Now();
    const Time saved =
        Time::FromUnix(now.UnixSeconds() - c.age_minutes * 60, now.Nanos(), c.offset_minutes * 60);
    SetSavedAt("LEADERBOARD$H24", saved);
    EXPECT_EQ(LoadCache(store(), "LEADERBOARD$H24", 2h), c.fresh ? "[1]" : "");
    EXPECT_EQ(file_.One("SELECT updated_at FROM network_caches"), saved.DatabaseText());
  }
}

TEST_F(NetworkCacheTest, AnEmptyStoredValueIsAMiss) {
  SaveCache(store(), "RANDOM", "");
  // The row is there, yet the caller cannot tell it from a key that was never saved.
  EXPECT_EQ(file_.One("SELECT count(*) FROM network_caches"), "1");
  EXPECT_EQ(LoadCache(store(), "RANDOM", 1000h), "");
}

TEST_F(NetworkCacheTest, AFailingReadIsFatalAndFailingWritesAreReturnedOrDropped) {
  SaveCache(store(), "GAMES$1", "{}");
  // Dropped behind the open store's back, so each later call fails in the database.
  file_.Exec("DROP TABLE network_caches");
  ::testing::internal::CaptureStderr();
  try {
    LoadCache(store(), "GAMES$1", 2h);
    FAIL() << "no fatal error";
  } catch (const platform::FatalError& error) {
    // what() shows only a question mark; the kind and message of the database error are in
    // cause().
    EXPECT_STREQ(error.what(), "?");
    EXPECT_EQ(error.cause(),
              (platform::Error{platform::ErrorKind::kDatabase, "no such table: network_caches"}));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "fatal error \"?\": no such table: network_caches\n");
  SaveCache(store(), "GAMES$1", "{}");  // dropped without a word
  // All four calls run while the list is built, before the first result is checked.
  for (auto result : {RemoveCache(store(), "GAMES$1"), RemoveCaches(store(), "GAMES$%"),
                      RemoveAll(store()), RemoveEarliest(store(), Time::Now())}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "no such table: network_caches");
  }
}

TEST_F(NetworkCacheTest, RemoveCacheTakesTheExactKeyOnly) {
  for (const char* key : {"COMIC_INFO$abc", "COMIC_INFO$abcd", "COMIC_INFO$a_c"})
    SaveCache(store(), key, "{}");
  // The underscore stands for itself here, unlike in RemoveCaches. Removing abc must leave abcd,
  // and a missing key counts as success.
  ASSERT_TRUE(RemoveCache(store(), "COMIC_INFO$a_c"));
  ASSERT_TRUE(RemoveCache(store(), "COMIC_INFO$abc"));
  ASSERT_TRUE(RemoveCache(store(), "COMIC_INFO$missing"));
  EXPECT_EQ(Keys(), std::vector<std::string>{"COMIC_INFO$abcd"});
}

// The ids go into LIKE patterns as they are, so "_" and "%" inside an id keep their pattern
// meaning and letters match without regard to case: removals may take more than the one comic's
// pages, never fewer.
TEST_F(NetworkCacheTest, RemoveCachesMatchesLikePatterns) {
  // Near misses are included: abd and ab differ from abc in the id, and GAME_COMMENTS$abc$1
  // contains COMMENTS$abc$1 but does not begin with it, which a pattern without a leading %
  // requires.
  const std::vector<std::string> keys = {
      "COMMENTS$abc$1", "COMMENTS$abc$2", "COMMENTS$ABC$1", "COMMENTS$abd$1",
      "COMMENTS$a_c$1", "COMMENTS$a%c$1", "COMMENTS$ab$1",  "COMMENT_CHILDREN$abc$1",
      "MY_COMMENTS$1",  "MY_COMMENTS$2",  "COMIC_INFO$abc", "GAME_COMMENTS$abc$1",
  };
  struct Case {
    std::string pattern;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"COMMENTS$abc$%", {"COMMENTS$ABC$1", "COMMENTS$abc$1", "COMMENTS$abc$2"}},
      {"MY_COMMENTS$%", {"MY_COMMENTS$1", "MY_COMMENTS$2"}},
      {"COMMENT_CHILDREN$abc$%", {"COMMENT_CHILDREN$abc$1"}},
      {"GAME_COMMENTS$abc$%", {"GAME_COMMENTS$abc$1"}},
      // id "a_c": "_" is any one character.
      {"COMMENTS$a_c$%",
       {"COMMENTS$ABC$1", "COMMENTS$a%c$1", "COMMENTS$a_c$1", "COMMENTS$abc$1", "COMMENTS$abc$2"}},
      // id "a%c": "%" is any run, also an empty one.
      {"COMMENTS$a%c$%",
       {"COMMENTS$ABC$1", "COMMENTS$a%c$1", "COMMENTS$a_c$1", "COMMENTS$abc$1", "COMMENTS$abc$2"}},
      {"COMMENTS$zzz$%", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    ASSERT_TRUE(RemoveAll(store()));
    for (const auto& key : keys) SaveCache(store(), key, "{}");
    ASSERT_TRUE(RemoveCaches(store(), c.pattern));
    // What must be left is worked out from the keys not listed as removed, so taking one too many
    // fails as well as one too few.
    std::vector<std::string> expected;
    for (const auto& key : keys) {
      if (std::find(c.removed.begin(), c.removed.end(), key) == c.removed.end()) {
        expected.push_back(key);
      }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Keys(), expected);
  }
}

TEST_F(NetworkCacheTest, RemoveEarliestComparesWholeSecondsAndCompacts) {
  const int32_t local = LocalOffset();
  // Halfway through second 1709964302. Fractions do not count, so both rows within that second
  // stay, even the one at .1, which is earlier; the one at 1709964301.999 goes.
  const Time cut_off = Time::FromUnix(1709964302, 500'000'000, local);
  const struct {
    const char* key;
    Time saved;
  } rows[] = {
      // SQLite reads times to the millisecond, so .999 is the last fraction of a second.
      {"A$second_before", Time::FromUnix(1709964301, 999'000'000, local)},
      {"B$same_second_earlier", Time::FromUnix(1709964302, 100'000'000, local)},
      {"C$same_second_later", Time::FromUnix(1709964302, 900'000'000, local)},
      {"D$second_after", Time::FromUnix(1709964303, 0, local)},
      // The instant counts, whatever offset the text carries.
      {"E$before_in_another_zone", Time::FromUnix(1709964301, 123'456'789, 8 * 3600)},
      {"F$after_in_another_zone", Time::FromUnix(1709964303, 123'456'789, -5 * 3600)},
      // Nine digits of seconds: a text comparison would put it after every later time.
      {"G$in_1999", Time::FromUnix(915148800, 0, local)},
  };
  for (const auto& row : rows) {
    SaveCache(store(), row.key, "{}");
    SetSavedAt(row.key, row.saved);
  }
  ASSERT_TRUE(RemoveEarliest(store(), cut_off));
  // Gone are A, E and G. E reads 14:05:01 at +08:00 but is 06:05:01 UTC, in the second before the
  // cut-off; F reads 01:05:03 at -05:00 and stays, being in the second after.
  EXPECT_EQ(Keys(), (std::vector<std::string>{"B$same_second_earlier", "C$same_second_later",
                                              "D$second_after", "F$after_in_another_zone"}));

  LeaveFreePages();
  // This cut-off lies in 2001, before the four rows left, so nothing is removed; the file is
  // compacted all the same.
  ASSERT_TRUE(RemoveEarliest(store(), Time::FromUnix(1000000000, 0, local)));
  EXPECT_EQ(Keys().size(), 4u);
  EXPECT_EQ(file_.One("PRAGMA freelist_count"), "0");

  ASSERT_TRUE(RemoveEarliest(store(), Time::FromUnix(Time::Now().UnixSeconds() + 3600, 0, local)));
  EXPECT_TRUE(Keys().empty());
}

TEST_F(NetworkCacheTest, RemoveAllEmptiesAndCompacts) {
  SaveCache(store(), "GAME$1", "{}");
  LeaveFreePages();
  ASSERT_TRUE(RemoveAll(store()));
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(file_.One("PRAGMA freelist_count"), "0");
  // Also succeeds on an empty table.
  ASSERT_TRUE(RemoveAll(store()));
}

}  // namespace
}  // namespace tovaki::network_cache
