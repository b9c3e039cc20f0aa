// Merging another device's history into the local one, and the newest entries it is sent back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/data/json.h"
#include "support/sqlite_file.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/comic_view.h"

namespace tovaki::comic_center {
namespace {

using platform::Time;

// Gives each test a new store together with a second, direct handle on the same file. Entry makes
// the rows to merge and Row reads one back as a single string, so an expectation covers the title,
// the visit and the reading position at once.
class ComicViewMergeTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.emplace(InitDBConnect(folder_.path())); }

  Store& store() { return *store_; }

  // An entry read at `visit` (database text form), at episode `ep_order`.
  static ComicView Entry(const std::string& id, const std::string& visit, int32_t ep_order) {
    ComicView view;
    view.id = id;
    // Both times are fixed and lie in the past, which lets a test tell an updated_at that was kept
    // from one stamped during the merge.
    view.created_at = Time::FromUnix(1600000000);
    view.updated_at = Time::FromUnix(1600000001);
    view.title = "title of " + id;
    view.tags = R"(["t"])";
    // visit has to be valid database text, since the parsed result is dereferenced directly.
    view.last_view_time = *Time::ParseDatabase(visit);
    view.last_view_ep_order = ep_order;
    view.last_view_ep_title = "ep " + std::to_string(ep_order);
    // Title and picture follow from the episode, so values from two entries cannot be mixed
    // unnoticed: episode 2 always comes with "ep 2" and picture 20.
    view.last_view_picture_rank = ep_order * 10;
    return view;
  }

  // "<title>|<last visit>|<episode>|<title of the episode>|<picture>" of the row, or "<no row>".
  std::string Row(const std::string& id) {
    return file_.One(
        "SELECT title || '|' || last_view_time || '|' || last_view_ep_order || '|' || "
        "last_view_ep_title || '|' || last_view_picture_rank FROM comic_views WHERE id = '" +
        id + "'");
  }

  testing::ScratchDatabases folder_;
  std::optional<Store> store_;
  testing::SqliteFile file_{folder_.path() + "/comic_center.db"};
};

TEST_F(ComicViewMergeTest, TheLaterMillisecondWinsAndEqualOrOlderEntriesLeaveTheRow) {
  struct Case {
    const char* name;
    const char* local;   // last visit of the local row
    const char* remote;  // last visit of the merged entry
    bool replaced;
  };
  // In same_millisecond the merged entry is 0.8 ms later, but both visits fall in millisecond 500,
  // so the row stays. In later_instant_earlier_text the local 10:00+08:00 is 02:00 UTC, so the
  // remote 03:00 UTC wins although its text sorts first.
  const Case cases[] = {
      {"later_in_the_same_second", "2024-05-01 10:00:00.5+00:00", "2024-05-01 10:00:00.9+00:00",
       true},
      {"same_millisecond", "2024-05-01 10:00:00.5001+00:00", "2024-05-01 10:00:00.5009+00:00",
       false},
      {"equal", "2024-05-01 10:00:00.5+00:00", "2024-05-01 10:00:00.5+00:00", false},
      {"older", "2024-05-01 10:00:00.9+00:00", "2024-05-01 10:00:00.5+00:00", false},
      // Other devices write their own offsets: the instant decides, not the text.
      {"later_instant_earlier_text", "2024-05-01 10:00:00+08:00", "2024-05-01 03:00:00+00:00",
       true},
      {"earlier_instant_later_text", "2024-05-01 03:00:00+00:00", "2024-05-01 10:00:00+08:00",
       false},
      {"local_never_visited", "0001-01-01 00:00:00+00:00", "2024-05-01 00:00:00+00:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the previous case's row makes the first merge below an insert, so the local entry
    // is stored whatever its visit time.
    ASSERT_TRUE(ClearAllViewLog(store()));
    ComicView local = Entry("c1", c.local, 1);
    local.title = "local";
    ASSERT_TRUE(MergeViews(store(), {local}));
    ComicView remote = Entry("c1", c.remote, 2);
    remote.title = "remote";
    const Time before = Time::Now();
    ASSERT_TRUE(MergeViews(store(), {remote}));

    // The visit is compared as text, so the offset the winning entry came with must be stored
    // unchanged.
    const ComicView& winner = c.replaced ? remote : local;
    EXPECT_EQ(Row("c1"), winner.title + "|" + winner.last_view_time.DatabaseText() + "|" +
                             std::to_string(winner.last_view_ep_order) + "|" +
                             winner.last_view_ep_title + "|" +
                             std::to_string(winner.last_view_picture_rank));
    auto row = LoadViewLog(store(), "c1");
    // The first test is for a load that succeeded, the second for a row that was found.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->created_at, Time::FromUnix(1600000000));
    if (c.replaced) {
      // A replaced row takes the time of the merge, not the updated_at the entry carried; an
      // untouched row keeps its own, as the other branch checks.
      EXPECT_TRUE((*row)->updated_at.CompareInstant(before) >= 0) << "the time of the merge";
    } else {
      EXPECT_EQ((*row)->updated_at, Time::FromUnix(1600000001));
    }
  }
}

TEST_F(ComicViewMergeTest, NewComicsAreInsertedWholeAndTheListMeetsItsOwnEarlierEntries) {
  // The quarter second and the +02:00 offset have to survive storage, because the JSON of the
  // loaded row is compared with that of this entry.
  ComicView whole = Entry("new", "2024-05-01 10:00:00.25+02:00", 7);
  whole.author = "author";
  whole.pages_count = 30;
  whole.finished = true;
  whole.categories = R"(["a"])";
  whole.thumb_file_server = "https://img.invalid";
  whole.thumb_path = "p/1.jpg";
  whole.likes_count = 3;
  whole.description = "d";
  whole.allow_download = true;
  whole.is_favourite = true;
  whole.comments_count = 9;
  ComicView twice_older = Entry("twice", "2024-05-01 09:00:00+00:00", 1);
  ComicView twice_newer = Entry("twice", "2024-05-01 11:00:00+00:00", 2);
  ComicView twice_oldest = Entry("twice", "2024-05-01 08:00:00+00:00", 3);
  // Entries are handled in list order. For "twice", 09:00 is inserted, 11:00 replaces it and 08:00
  // is too old, so episode 2 with picture 20 remains.
  ASSERT_TRUE(MergeViews(store(), {whole, twice_older, twice_newer, twice_oldest}));

  auto row = LoadViewLog(store(), "new");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(platform::ToJson(**row), platform::ToJson(whole));
  EXPECT_EQ(Row("twice"), "title of twice|2024-05-01 11:00:00+00:00|2|ep 2|20");
  EXPECT_TRUE(MergeViews(store(), {}));
  EXPECT_EQ(file_.One("SELECT count(*) FROM comic_views"), "2");
}

// A database that refuses one entry (a trigger standing in for a full disk or a broken row): the
// entries before it are kept, the rest of the list is not merged.
TEST_F(ComicViewMergeTest, AFailingEntryKeepsTheEntriesMergedBeforeIt) {
  ASSERT_TRUE(MergeViews(store(), {Entry("old", "2024-01-01 00:00:00+00:00", 1)}));
  // One trigger refuses an insert and the other an update, to reach both paths of the merge.
  // RAISE(ABORT) undoes the refused statement and supplies the message expected below.
  file_.Exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON comic_views WHEN NEW.id = 'bad-insert' "
      "BEGIN SELECT RAISE(ABORT, 'entry refused'); END;"
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON comic_views WHEN NEW.title = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'entry refused'); END");
  struct Case {
    const char* name;
    ComicView failing;
  };
  ComicView bad_update = Entry("old", "2025-01-01 00:00:00+00:00", 2);
  bad_update.title = "bad";
  const Case cases[] = {
      {"insert", Entry("bad-insert", "2025-01-01 00:00:00+00:00", 1)},
      {"replace", bad_update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ClearAllViewLog(store()));
    ASSERT_TRUE(MergeViews(store(), {Entry("old", "2024-01-01 00:00:00+00:00", 1)}));
    // The refused entry sits between two good ones, so the rows show where the merge stopped:
    // "before" is stored and "after" is not.
    auto merged = MergeViews(store(), {Entry("before", "2025-01-01 00:00:00+00:00", 1), c.failing,
                                       Entry("after", "2025-01-01 00:00:00+00:00", 1)});
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message, "entry refused");
    EXPECT_EQ(Row("before"), "title of before|2025-01-01 00:00:00+00:00|1|ep 1|10");
    // In the insert case no newer entry for "old" was in the list; in the replace case its update
    // was refused. Either way the 2024 row stays.
    EXPECT_EQ(Row("old"), "title of old|2024-01-01 00:00:00+00:00|1|ep 1|10");
    EXPECT_EQ(Row("bad-insert"), "<no row>");
    EXPECT_EQ(Row("after"), "<no row>");
    // The connection is usable again: nothing was left open.
    EXPECT_TRUE(MergeViews(store(), {Entry("later", "2025-01-01 00:00:00+00:00", 1)}));
    EXPECT_EQ(Row("later"), "title of later|2025-01-01 00:00:00+00:00|1|ep 1|10");
  }
}

TEST_F(ComicViewMergeTest, LoadsTheNewest1000ByTheInstant) {
  std::vector<ComicView> entries;
  for (int i = 0; i < 1500; ++i) {
    // Alternate offsets, so that the stored texts do not sort as the instants do.
    const Time visit = Time::FromUnix(1700000000 + i * 60, 0, i % 2 == 0 ? 9 * 3600 : -5 * 3600);
    ComicView view = Entry("c" + std::to_string(i), visit.DatabaseText(), i);
    entries.push_back(view);
  }
  ASSERT_TRUE(MergeViews(store(), entries));
  auto newest = LoadLast1000Log(store());
  ASSERT_TRUE(newest) << newest.error().message;
  ASSERT_EQ(newest->size(), 1000u);
  for (size_t i = 0; i < newest->size(); ++i) {
    // Position 0 holds c1499 and position 999 holds c500, newest first without a gap.
    ASSERT_EQ((*newest)[i].id, "c" + std::to_string(1499 - i)) << i;
  }
  // The 500 older entries are left out of the result but stay in the table.
  EXPECT_EQ(file_.One("SELECT count(*) FROM comic_views"), "1500");
}

}  // namespace
}  // namespace tovaki::comic_center
