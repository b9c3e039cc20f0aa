/*
 * Exercises the reading history of comics against a real SQLite file, judging results through the
 * library's own reads and through plain SQL on the same file. Rows enter by ViewComicUpdateInfo,
 * which stamps the visit with the present time, so tests that need a known or old time overwrite
 * the column with raw SQL afterwards. The later tests cover time zones, paging, lookup by id and
 * deletion. Each test runs on a new fixture object that opens its own store.
 */
#include "tovaki/database/comic_center/comic_view.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/data/json.h"
#include "support/sqlite_file.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/comic_download.h"

namespace tovaki::comic_center {
namespace {

using platform::Time;

class ComicViewTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.emplace(InitDBConnect(folder_.path())); }

  Store& store() { return *store_; }

  // Leaves the last_view fields and updated_at at their defaults, so a test sets just the ones it
  // is about. The like flag starts as true, which lets a later update to false show up.
  static ComicView Details(const std::string& id, const std::string& title) {
    ComicView view;
    view.id = id;
    view.created_at = Time::FromUnix(1600000000, 0, 0);
    view.title = title;
    view.author = "author";
    view.eps_count = 12;
    view.categories = R"(["a","b"])";
    view.tags = R"(["t"])";
    view.is_liked = true;
    return view;
  }

  // Joins the three position columns into one text such as 3|第3话|12, so a single comparison covers
  // them. The id is pasted between quotes as it is and must not contain a quote itself.
  std::string Position(const std::string& id) {
    return file_.One(
        "SELECT last_view_ep_order || '|' || last_view_ep_title || '|' || last_view_picture_rank "
        "FROM comic_views WHERE id = '" +
        id + "'");
  }

  testing::ScratchDatabases folder_;
  std::optional<Store> store_;
  // Takes its path from folder_, and members are built in declaration order, so folder_ has to
  // stay above it.
  testing::SqliteFile file_{folder_.path() + "/comic_center.db"};
};

TEST_F(ComicViewTest, ReopeningDetailsUpdatesThemButNeverTheReadingPosition) {
  ComicView first = Details("c1", "First title");
  first.last_view_ep_order = 4;  // a new row takes the whole record
  first.last_view_ep_title = "Ep 4";
  ASSERT_TRUE(ViewComicUpdateInfo(store(), first));
  EXPECT_EQ(Position("c1"), "4|Ep 4|0");
  ASSERT_TRUE(ViewEpAndPicture(store(), "c1", 3, "第3话", 12));
  file_.Exec("UPDATE comic_views SET last_view_time = '2020-01-01 00:00:00+00:00'");

  ComicView again = Details("c1", "Second title");
  again.created_at = Time::FromUnix(1700000000, 0, 0);
  // These three values must be ignored: the row already exists, so its position stays 3, 第3话 and
  // 12, while title, comment count and creation time are replaced.
  again.last_view_ep_order = 99;
  again.last_view_ep_title = "stale";
  again.last_view_picture_rank = 99;
  again.comments_count = 7;
  Time before = Time::Now();
  ASSERT_TRUE(ViewComicUpdateInfo(store(), again));

  EXPECT_EQ(Position("c1"), "3|第3话|12");
  auto view = LoadViewLog(store(), "c1");
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->title, "Second title");
  EXPECT_EQ((*view)->comments_count, 7);
  EXPECT_EQ((*view)->created_at, Time::FromUnix(1700000000));
  EXPECT_NE((*view)->last_view_time.CompareInstant(before), std::strong_ordering::less);
  EXPECT_NE((*view)->updated_at.CompareInstant(before), std::strong_ordering::less);
  EXPECT_EQ(file_.One("SELECT count(*) FROM comic_views"), "1");
}

TEST_F(ComicViewTest, PartialUpdatesChangeExistingRowsOnlyAndStampUpdatedAt) {
  struct Case {
    const char* name;
    std::function<platform::Result<void>(const std::string&)> update;
    // Pasted into a SELECT and compared as text. For ViewEpAndPicture the parts 2, Ep 2, 5 and a
    // true comparison, 1, run together to 2Ep 251.
    const char* changed;  // a query of the columns the update sets
    const char* expected;
  };
  const Case cases[] = {
      {"ViewComic", [this](const std::string& id) { return ViewComic(store(), id); },
       "last_view_time > '2020-01-01'", "1"},
      {"ViewComicUpdateFavourite",
       [this](const std::string& id) { return ViewComicUpdateFavourite(store(), id, true); },
       "is_favourite", "1"},
      {"ViewComicUpdateLike",
       [this](const std::string& id) { return ViewComicUpdateLike(store(), id, false); },
       "is_liked", "0"},
      {"ViewEpAndPicture",
       [this](const std::string& id) { return ViewEpAndPicture(store(), id, 2, "Ep 2", 5); },
       "last_view_ep_order || last_view_ep_title || last_view_picture_rank || "
       "(last_view_time > '2020-01-01')",
       "2Ep 251"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ClearAllViewLog(store()));
    ASSERT_TRUE(c.update("absent"));
    EXPECT_EQ(file_.One("SELECT count(*) FROM comic_views"), "0");

    ASSERT_TRUE(ViewComicUpdateInfo(store(), Details("c1", "t")));
    // The insert stamps the visit with the present time, so both columns go back to 2000. A value
    // past 2020 can then come only from the update under test; comparing as text works since the
    // year comes first.
    file_.Exec(
        "UPDATE comic_views SET updated_at = '2000-01-01 00:00:00+00:00', last_view_time = "
        "'2000-01-01 00:00:00+00:00'");
    ASSERT_TRUE(c.update("c1"));
    EXPECT_EQ(file_.One(std::string("SELECT ") + c.changed + " FROM comic_views"), c.expected);
    EXPECT_EQ(file_.One("SELECT updated_at > '2020-01-01' FROM comic_views"), "1");
    EXPECT_EQ(file_.One("SELECT count(*) FROM comic_views"), "1");
  }
}

// Runs the test body with the local zone at a fixed offset east of UTC.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string at once, since the pointer from getenv may not survive the setenv
    // below.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  // TZ belongs to the whole process, so it must be put back for tests that run after this one,
  // also when an ASSERT returns early.
  ~LocalZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST_F(ComicViewTest, ADateTimeWithTheLocalZoneReadsBackAsTheSameInstant) {
  // POSIX counts TZ offsets westward, so XYZ-8 is eight hours east of UTC. The zone has to be in
  // force before the insert, which stamps last_view_time with the local offset.
  LocalZone zone("XYZ-8");
  ComicView view = Details("c1", "t");
  // The same second is given in two offsets: 14:05:02 at +08:00 and 06:05:02 at UTC. The 50
  // million nanoseconds are written as .05, without trailing zeros.
  view.created_at = Time::FromUnix(1709964302, 50'000'000, 8 * 3600);
  view.updated_at = Time::FromUnix(1709964302, 0, 0);
  ASSERT_TRUE(ViewComicUpdateInfo(store(), view));

  EXPECT_EQ(file_.One("SELECT created_at || ' ' || updated_at FROM comic_views"),
            "2024-03-09 14:05:02.05+08:00 2024-03-09 06:05:02+00:00");
  EXPECT_EQ(file_.One("SELECT substr(last_view_time, -6) FROM comic_views"), "+08:00");
  auto loaded = LoadViewLog(store(), "c1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->created_at, view.created_at);
  EXPECT_EQ((*loaded)->updated_at, view.updated_at);
  EXPECT_EQ((*loaded)->last_view_time.OffsetSeconds(), 8 * 3600);
  // JSON has a T between date and time and Z for a zero offset, where the database text has a
  // space and +00:00.
  const std::string json = platform::ToJson(**loaded);
  EXPECT_NE(
      json.find(R"("createdAt":"2024-03-09T14:05:02.05+08:00","updatedAt":"2024-03-09T06:05:02Z")"),
      std::string::npos)
      << json;
}

TEST_F(ComicViewTest, ViewLogPageOrdersByLastVisitAndPages) {
  // The number in the id becomes the second of the visit, so c07 is at 00:00:07; 45 rows stay
  // below the 60 seconds of a minute.
  for (int i = 1; i <= 45; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "c%02d", i);
    ASSERT_TRUE(ViewComicUpdateInfo(store(), Details(id, "t")));
  }
  // c01 was visited first, c45 last.
  file_.Exec(
      "UPDATE comic_views SET last_view_time = "
      "'2024-01-01 00:00:' || printf('%02d', CAST(substr(id, 2) AS integer)) || '+00:00'");
  // The ids from `newest` down to `oldest`.
  auto ids = [](int newest, int oldest) {
    std::vector<std::string> out;
    for (int i = newest; i >= oldest; --i) {
      char id[8];
      std::snprintf(id, sizeof id, "c%02d", i);
      out.push_back(id);
    }
    return out;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t offset;
    int64_t limit;
    std::vector<std::string> expected;
  };
  // With c45 newest, offset 20 skips c45 to c26 and a limit of 20 then gives c25 to c06. A
  // negative limit means no limit. A negative offset counts as 0 and does not shorten the page, so
  // -5 with limit 3 still gives three rows.
  const Case cases[] = {
      {20, 20, ids(25, 6)}, {0, 20, ids(45, 26)}, {40, 20, ids(5, 1)},
      {0, -1, ids(45, 1)},  {0, 0, {}},           {-5, 3, ids(45, 43)},
      {100, 10, {}},        {kMax, kMax, {}},     {kMin, kMin, ids(45, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " limit " << c.limit);
    auto page = ViewLogPage(store(), c.offset, c.limit);
    ASSERT_TRUE(page) << page.error().message;
    std::vector<std::string> got;
    for (const auto& view : *page) got.push_back(view.id);
    EXPECT_EQ(got, c.expected);
  }
}

// Another device's history, or a visit before a change to summer time, carries another offset:
// the order is that of the instants, down to below the millisecond, and the stored text stays.
TEST_F(ComicViewTest, HistoryAndDownloadsGoByTheInstantOfTheVisitWhateverItsOffset) {
  struct Visit {
    std::string id;
    std::string stored;
  };
  const Visit visits[] = {
      {"c1", "2024-01-01 19:00:00+09:00"},            // 10:00Z
      {"c2", "2024-01-01 06:00:00-05:00"},            // 11:00Z
      {"c3", "2024-01-01 10:30:00.25+00:00"},         // 10:30:00.25Z
      {"c4", "2024-01-01 16:00:00.5+05:30"},          // 10:30:00.5Z
      {"c5", "2024-01-01 10:30:00.250000001+00:00"},  // a nanosecond after c3
      {"c6", "2023-12-31 23:59:59.999999999-12:00"},  // 2024-01-01 11:59:59.999999999Z
  };
  // Sorting the stored text would go wrong: c1 with 19:00 would come first and c6, dated 2023,
  // last, the very opposite of their places here.
  const std::vector<std::string> newest_first = {"c6", "c2", "c4", "c5", "c3", "c1"};
  for (const auto& visit : visits) {
    ASSERT_TRUE(ViewComicUpdateInfo(store(), Details(visit.id, "t")));
    file_.Exec("UPDATE comic_views SET last_view_time = '" + visit.stored + "' WHERE id = '" +
               visit.id + "'");
    ComicDownload download;
    download.id = visit.id;
    download.title = "t";
    ASSERT_TRUE(CreateDownload(store(), download, {}));
  }
  // Has a download but no history row, so it has no visit time and must come after the comics that
  // were read.
  ComicDownload never_read;
  never_read.id = "c0";
  never_read.title = "t";
  ASSERT_TRUE(CreateDownload(store(), never_read, {}));

  auto page = ViewLogPage(store(), 0, -1);
  ASSERT_TRUE(page) << page.error().message;
  std::vector<std::string> history;
  for (const auto& view : *page) history.push_back(view.id);
  EXPECT_EQ(history, newest_first);

  auto downloads = AllDownloads(store(), "", "");
  ASSERT_TRUE(downloads) << downloads.error().message;
  std::vector<std::string> listed;
  for (const auto& download : *downloads) listed.push_back(download.id);
  std::vector<std::string> expected = newest_first;
  expected.push_back("c0");
  EXPECT_EQ(listed, expected);

  for (const auto& visit : visits) {
    EXPECT_EQ(file_.One("SELECT last_view_time FROM comic_views WHERE id = '" + visit.id + "'"),
              visit.stored);
  }
}

TEST_F(ComicViewTest, ViewedComicIdsKeepsThoseWithAnEntry) {
  // The quote would break a statement built by pasting ids together, and the percent sign would
  // match everything if taken as a pattern.
  for (const char* id : {"b", "it's", "%"})
    ASSERT_TRUE(ViewComicUpdateInfo(store(), Details(id, "t")));
  // b is asked for twice and comes back once. The underscore has no row and must not match b as a
  // wildcard would.
  auto found = ViewedComicIds(store(), {"a", "b", "it's", "%", "b", "_", "<x>"});
  ASSERT_TRUE(found) << found.error().message;
  std::sort(found->begin(), found->end());
  EXPECT_EQ(*found, (std::vector<std::string>{"%", "b", "it's"}));
  EXPECT_EQ(ViewedComicIds(store(), {}).value_or(std::vector<std::string>{"error"}),
            std::vector<std::string>{});
}

TEST_F(ComicViewTest, DeletesAreFinal) {
  for (const char* id : {"a", "b"}) ASSERT_TRUE(ViewComicUpdateInfo(store(), Details(id, "t")));
  ASSERT_TRUE(DeleteViewLog(store(), "a"));
  ASSERT_TRUE(DeleteViewLog(store(), "absent"));
  EXPECT_EQ(file_.Column("SELECT id FROM comic_views"), std::vector<std::string>{"b"});
  // A failed read would turn into a filled ComicView and not equal nullopt, so this passes only
  // for a successful read that finds no row.
  EXPECT_EQ(LoadViewLog(store(), "a").value_or(ComicView{}), std::nullopt);
  ASSERT_TRUE(ClearAllViewLog(store()));
  EXPECT_EQ(file_.One("SELECT count(*) FROM comic_views"), "0");
}

}  // namespace
}  // namespace tovaki::comic_center
