// The import of the older reader application's history: legacy database files made with the
// sqlite3 tool, the fake service for the details, the real library database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/time.h"
#include "support/scratch_app.h"
#include "support/sqlite_file.h"
#include "tests/support/fake_qiro.h"
#include "tests/tovaki/service_support.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/tovaki.h"

namespace tovaki {
namespace {

using json = nlohmann::json;
using testing::FakeQiro;

// The table as the older application created it, with a column this program does not read.
constexpr const char* kLegacySchema =
    "CREATE TABLE DB_COMIC_VIEW_RECORD_OBJECT (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "COMIC_ID TEXT, EPISODE_ORDER INTEGER, EPISODE_TITLE TEXT, EPISODE_TOTAL INTEGER, "
    "LAST_VIEW_TIMESTAMP INTEGER, PAGE INTEGER, COMIC_TITLE TEXT);";

// One row for MakeLegacy to insert. `page` and `timestamp` are 64 bits wide so that tests can
// store values far outside what the library accepts.
struct LegacyRecord {
  std::string comic_id;
  int episode_order;
  std::string episode_title;
  int64_t timestamp;  // milliseconds
  int64_t page;
};

// A test writes a legacy file, imports it through the app's method and checks three sides: the
// rows in the library, the events sent meanwhile, and the requests the fake service counted.
class LegacyHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RouteServiceTo(app(), fake_.address(), fake_.IssueToken());
    // Events are added under the same mutex that Events() takes, so they may be sent from a thread
    // other than the test's.
    app().events().SetEventSendFunction([this](const std::string& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(json::parse(event));
    });
    std::filesystem::create_directories(legacy_folder_);
  }

  void TearDown() override {
    // Cleared first because the function captures `this`, and `events_` and `mutex_` are destroyed
    // before the app in `scratch_`.
    app().events().SetEventSendFunction({});
    app().qiro().SetToken("");
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(fake_.faults().empty()) << fake_.faults().front();
  }

  App& app() { return scratch_.app(); }

  // Runs `script` through the sqlite3 command-line tool on `path`.
  static void Sqlite3Tool(const std::string& path, const std::string& script) {
    // The script goes to the tool's standard input. The path stands in single quotes for the
    // shell, so it must not contain one.
    FILE* tool = ::popen(("sqlite3 '" + path + "'").c_str(), "w");
    ASSERT_NE(tool, nullptr);
    std::fputs(script.c_str(), tool);
    // pclose waits for the tool to exit, so the database file is complete when this returns. A
    // fatal check here ends only this helper, not the test that called it.
    ASSERT_EQ(::pclose(tool), 0) << script;
  }

  // A legacy database holding `records` in order; its path.
  std::string MakeLegacy(const std::vector<LegacyRecord>& records) {
    // The name is fixed, so a test can call this once: a second script would fail on creating the
    // table again.
    const std::string path = legacy_folder_ + "/legacy.db";
    std::string script = kLegacySchema;
    for (const auto& r : records) {
      // Values are pasted in without escaping, so ids and titles must not contain a single quote.
      // The total of 9 and the title 'ignored' are the same in each row, which makes them easy to
      // spot should they reach the library.
      script +=
          "INSERT INTO DB_COMIC_VIEW_RECORD_OBJECT (COMIC_ID, EPISODE_ORDER, EPISODE_TITLE, "
          "EPISODE_TOTAL, LAST_VIEW_TIMESTAMP, PAGE, COMIC_TITLE) VALUES ('" +
          r.comic_id + "', " + std::to_string(r.episode_order) + ", '" + r.episode_title +
          "', 9, " + std::to_string(r.timestamp) + ", " + std::to_string(r.page) +
          ", 'ignored');\n";
    }
    Sqlite3Tool(path, script);
    return path;
  }

  // An empty string is a successful import; a failure comes back as its message after "error: ".
  std::string Import(const std::string& path) {
    auto result = FlatInvoke(app(), "importComicViewFormOff", path);
    return result ? *result : "error: " + result.error().message;
  }

  // "<function>:<content>" of every event so far.
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& event : events_) {
      texts.push_back(event["function"].get<std::string>() + ":" +
                      event["content"].get<std::string>());
    }
    return texts;
  }

  // Reads the stored columns with plain SQL, past the app's own parsing. `columns` may be any SQL
  // expression.
  std::string History(const std::string& comic_id, const std::string& columns) const {
    return library_.One("SELECT " + columns + " FROM comic_views WHERE id = '" + comic_id + "'");
  }

  // The reading position and the visit (milliseconds since the epoch) of `comic_id`.
  std::string Reading(const std::string& comic_id) {
    auto view = comic_center::LoadViewLog(app().comic_center(), comic_id);
    if (!view || !*view) return "<none>";
    return std::to_string((*view)->last_view_ep_order) + "|" + (*view)->last_view_ep_title + "|" +
           std::to_string((*view)->last_view_picture_rank) + "|" +
           std::to_string((*view)->last_view_time.UnixMillis());
  }

  // The names in the legacy folder.
  std::set<std::string> LegacyFolder() const {
    // A set, because a directory is listed in no fixed order. Journal, log or shared-memory files
    // made by SQLite would show up as extra names.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(legacy_folder_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  static std::string Bytes(const std::string& path) {
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Wraps `data` in the form of a successful answer of the service, for use with Override().
  static std::string Envelope(const json& data) {
    return json{{"code", 200}, {"message", "success"}, {"data", data}}.dump();
  }

  // Declared first because the library connection and the legacy folder below take their paths
  // from it.
  testing::ScratchApp scratch_;
  testing::SqliteFile library_{scratch_.databases() + "/comic_center.db"};
  const std::string legacy_folder_ = scratch_.data_folder() + "/legacy";
  FakeQiro fake_;
  std::mutex mutex_;
  std::vector<json> events_;
};

TEST_F(LegacyHistoryTest, ComicsWithoutEntriesTakeTheServiceDetailsAndTheLegacyReading) {
  const std::string path = MakeLegacy({
      {"c-1", 2, "第2话", 1000, 0},
      {"c-2", 5, "第5话", 1704067200123, 1},
      {"c-3", 1, "第1话", 1719792000999, 5},
  });
  // The details come from the service itself, not from what the response cache holds.
  network_cache::SaveCache(app().network_cache(), "COMIC_INFO$c-2", R"({"_id":"c-2","title":"x"})");
  // Taken after the tool has finished and before the import, to be compared at the end.
  const std::string legacy_bytes = Bytes(path);
  const auto legacy_names = LegacyFolder();

  // The steady clock is not moved by changes of the system time, which could spoil the measured
  // wait.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Import(path), "");
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // Each record sends a "converting" event, and a "fetching comic information" event follows where
  // the details were fetched.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"EXPORT:正在转换 : c-1", "EXPORT:正在获取漫画信息 : c-1",
                                      "EXPORT:正在转换 : c-2", "EXPORT:正在获取漫画信息 : c-2",
                                      "EXPORT:正在转换 : c-3", "EXPORT:正在获取漫画信息 : c-3"}));
  // 200 ms after each of the three fetches.
  EXPECT_GE(elapsed, std::chrono::milliseconds(600));
  // One request each, also for c-2, although the cache holds an answer for it.
  for (const std::string id : {"c-1", "c-2", "c-3"}) EXPECT_EQ(fake_.Count("comics/" + id), 1u);

  // PAGE counts from 1 and never gives a negative rank; the timestamp is milliseconds.
  EXPECT_EQ(Reading("c-1"), "2|第2话|0|1000");
  EXPECT_EQ(Reading("c-2"), "5|第5话|0|1704067200123");
  // PAGE 5 becomes rank 4. For c-1 and c-2 above, PAGE 0 and PAGE 1 both become rank 0.
  EXPECT_EQ(Reading("c-3"), "1|第1话|4|1719792000999");
  // 1000 ms is second 1 of the epoch. That strftime gives it back shows the column holds a time
  // SQLite itself can read.
  EXPECT_EQ(History("c-1", "strftime('%s', last_view_time)"), "1");
  // The details as opening the comic would have stored them.
  EXPECT_EQ(History("c-2",
                    "title || '|' || author || '|' || pages_count || '|' || eps_count || '|' || "
                    "categories || '|' || thumb_path || '|' || description || '|' || tags || "
                    "'|' || allow_download || '|' || views_count || '|' || comments_count"),
            "Comic c-2|Author A|42|3|[\"Romance\",\"Comedy\"]|covers/c-2.jpg|A comic for "
            "tests.|[\"tag-a\",\"tag-b\"]|1|1000|2");
  // The visit is shown at the machine's offset of that instant.
  auto view = comic_center::LoadViewLog(app().comic_center(), "c-3");
  // Both the result and the optional inside it must hold a value before the entry is read below.
  ASSERT_TRUE(view && *view);
  // Reading() compares only the instant in milliseconds; this compares the whole Time value with
  // one made in local time.
  EXPECT_EQ((*view)->last_view_time, platform::Time::LocalFromUnixMillis(1719792000999));

  // The legacy file is only read.
  EXPECT_EQ(Bytes(path), legacy_bytes);
  EXPECT_EQ(LegacyFolder(), legacy_names);
}

TEST_F(LegacyHistoryTest, AnExistingEntryKeepsItsDetailsAndPositionAndTakesTheLegacyVisit) {
  // Builds an entry as if the comic had been opened and read here: details first, then episode 7
  // at picture 3.
  comic_center::ComicView opened;
  opened.id = "c-1";
  opened.title = "as opened";
  opened.eps_count = 8;
  ASSERT_TRUE(comic_center::ViewComicUpdateInfo(app().comic_center(), opened));
  ASSERT_TRUE(comic_center::ViewEpAndPicture(app().comic_center(), "c-1", 7, "第7话", 3));

  // c-2 twice: the first record creates the entry, the second finds it.
  const std::string path = MakeLegacy({
      {"c-1", 2, "第2话", 1600000000000, 9},
      {"c-2", 4, "第4话", 1500000000000, 6},
      {"c-2", 1, "第1话", 1650000000000, 2},
  });
  EXPECT_EQ(Import(path), "");

  // c-1 has no fetching event because its entry already exists. The same holds for the second
  // record of c-2.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"EXPORT:正在转换 : c-1", "EXPORT:正在转换 : c-2",
                                      "EXPORT:正在获取漫画信息 : c-2", "EXPORT:正在转换 : c-2"}));
  EXPECT_EQ(fake_.Count("comics/c-1"), 0u);
  EXPECT_EQ(fake_.Count("comics/c-2"), 1u);
  EXPECT_EQ(History("c-1", "title || '|' || eps_count"), "as opened|8");
  // Episode 7 and rank 3 stay, not the legacy episode 2 and page 9. The visit becomes
  // 1600000000000 even though the entry was read here only a moment ago.
  EXPECT_EQ(Reading("c-1"), "7|第7话|3|1600000000000");
  // Episode 4 and rank 5 (PAGE 6) come from the first record. The second changes only the visit,
  // so its episode 1 and page 2 leave no trace.
  EXPECT_EQ(Reading("c-2"), "4|第4话|5|1650000000000");
  EXPECT_EQ(library_.One("SELECT count(*) FROM comic_views"), "2");
}

TEST_F(LegacyHistoryTest, AFileThatCannotBeReadIsTheErrorAndIsLeftAsItWas) {
  const std::string missing = legacy_folder_ + "/missing.db";
  const std::string without_table = legacy_folder_ + "/other.db";
  // A sound database that merely lacks the table, so the failure comes from the query and not from
  // opening the file.
  Sqlite3Tool(without_table, "CREATE TABLE OTHER (ID INTEGER);");
  const std::string not_a_database = legacy_folder_ + "/notes.txt";
  std::ofstream(not_a_database) << "a page of notes, long enough to be read as a database header "
                                   "and refused as one";
  // Nobody ever writes into it: an open that waited for a writer would never answer.
  const std::string fifo = legacy_folder_ + "/pipe";
  // Opening a pipe for reading normally blocks until someone opens it for writing, so the import
  // must look at the kind of file first.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "error: open " + missing + ": No such file or directory"},
      {without_table, "error: no such table: DB_COMIC_VIEW_RECORD_OBJECT"},
      {not_a_database, "error: file is not a database"},
      {legacy_folder_, "error: " + legacy_folder_ + " is a folder"},
      {fifo, "error: " + fifo + " is not a regular file"},
  };
  // Listed once all the inputs exist, so any name added later comes from an import.
  const auto names = LegacyFolder();
  const std::string without_table_bytes = Bytes(without_table);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Import(c.path), c.error);
  }
  // Nothing was created beside them, the missing file least of all.
  EXPECT_EQ(LegacyFolder(), names);
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(Bytes(without_table), without_table_bytes);
  EXPECT_EQ(library_.One("SELECT count(*) FROM comic_views"), "0");
  // Each failure comes before the first record, so no progress is reported.
  EXPECT_TRUE(Events().empty());
}

// A database in WAL mode is read without a lock, a log or a shared-memory file made beside it.
TEST_F(LegacyHistoryTest, AWalModeFileIsReadWithNothingWrittenBesideIt) {
  const std::string path = legacy_folder_ + "/wal.db";
  // The tool folds its log back into the database when it closes, which leaves one file. Episode
  // order and title are not given, so they are NULL in this row.
  Sqlite3Tool(path, std::string("PRAGMA journal_mode=WAL;") + kLegacySchema +
                        "INSERT INTO DB_COMIC_VIEW_RECORD_OBJECT (COMIC_ID, LAST_VIEW_TIMESTAMP, "
                        "PAGE) VALUES ('c-1', 1600000000000, 3);");
  const std::string bytes = Bytes(path);
  // Byte 18 of an SQLite header is the write version, and 2 means WAL. The check makes sure the
  // tool really switched the mode, or the test would prove nothing.
  ASSERT_EQ(bytes.at(18), 2) << "the file is in WAL mode";
  EXPECT_EQ(Import(path), "");
  // The NULL order and title read as 0 and an empty text, and PAGE 3 becomes rank 2.
  EXPECT_EQ(Reading("c-1"), "0||2|1600000000000");
  // An ordinary open of a WAL database, even one only for reading, may create "-wal" and "-shm"
  // files beside it.
  EXPECT_EQ(LegacyFolder(), std::set<std::string>{"wal.db"});
  EXPECT_EQ(Bytes(path), bytes);
}

// Records that cannot become entries are skipped, the others imported; afterwards the history
// still reads, pages and merges.
TEST_F(LegacyHistoryTest, RecordsWithoutAnIdOrWithAnUnstorableTimeAreSkipped) {
  // The first millisecond of the year 10000 in UTC, just past the last year with four digits.
  constexpr int64_t kYear10000 = 253402300800000;
  // One millisecond before 0001-01-01 in UTC, so still in the year 0.
  constexpr int64_t kYear0 = -62135596800001;
  // The first four records must be skipped: one has no id and three have times out of range. The
  // next two have extreme pages but good times. The last lies two days before the year 10000, so
  // no local offset can push it over the limit.
  const std::string path = MakeLegacy({
      {"", 1, "第1话", 1600000000000, 1},
      {"c-10000", 1, "第1话", kYear10000, 1},
      {"c-max", 1, "第1话", std::numeric_limits<int64_t>::max(), 1},
      {"c-0", 1, "第1话", kYear0, 1},
      {"c-far-page", 2, "第2话", 1600000001000, (int64_t{1} << 31) + 5},
      {"c-min-page", 3, "第3话", 1600000002000, std::numeric_limits<int64_t>::min()},
      {"c-last-year", 4, "第4话", kYear10000 - 2 * 86400000, 2},
  });
  // Skipped records are not an error, and the good ones that follow them are still imported.
  EXPECT_EQ(Import(path), "");
  EXPECT_EQ(library_.Column("SELECT id FROM comic_views ORDER BY id"),
            (std::vector<std::string>{"c-far-page", "c-last-year", "c-min-page"}));
  // The time is checked before the details are requested, so a skipped record costs no fetch.
  for (const std::string id : {"c-10000", "c-max", "c-0"})
    EXPECT_EQ(fake_.Count("comics/" + id), 0u);
  // 2^31 + 5 less one is 2147483652, which does not fit in 32 bits, so the rank stops at
  // 2147483647.
  EXPECT_EQ(Reading("c-far-page"), "2|第2话|2147483647|1600000001000");
  // Taking one from the smallest 64-bit number would overflow; the rank has to come out as 0.
  EXPECT_EQ(Reading("c-min-page"), "3|第3话|0|1600000002000");

  auto page = FlatInvoke(app(), "viewLogPage", R"({"offset":0,"limit":10})");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(json::parse(*page).size(), 3u);
  // Both a failure and an empty answer turn into "", so either fails this check.
  EXPECT_NE(FlatInvoke(app(), "loadView", "c-last-year").value_or(""), "");
  const std::string file = legacy_folder_ + "/history.json";
  // The file does not exist yet. The merge creates it, and the entries counted below are those it
  // wrote.
  EXPECT_EQ(FlatInvoke(app(), "mergeHistoriesFromLocal", file).value_or("failed"), "");
  EXPECT_EQ(json::parse(Bytes(file)).size(), 3u);
}

// A time stored by an earlier version that no read accepts: the row reads as the zero time and
// sorts last, so the history stays readable and the entry can be seen and deleted.
TEST_F(LegacyHistoryTest, ARowWhoseTimeDoesNotParseReadsAsTheZeroTimeAndSortsLast) {
  comic_center::ComicView opened;
  opened.id = "good";
  ASSERT_TRUE(comic_center::ViewComicUpdateInfo(app().comic_center(), opened));
  // The same struct is saved under a second id, so the two rows start out alike but for the id and
  // the moment of saving.
  opened.id = "bad";
  ASSERT_TRUE(comic_center::ViewComicUpdateInfo(app().comic_center(), opened));
  // Set with SQL directly, because the year has five digits and the import above refuses such
  // times.
  library_.Exec(
      "UPDATE comic_views SET last_view_time = '10000-01-01 00:00:00+00:00' WHERE id = 'bad'");

  auto page = FlatInvoke(app(), "viewLogPage", R"({"offset":0,"limit":10})");
  ASSERT_TRUE(page) << page.error().message;
  const json entries = json::parse(*page);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["id"], "good");
  EXPECT_EQ(entries[1]["id"], "bad");
  EXPECT_EQ(entries[1]["lastViewTime"], "0001-01-01T00:00:00Z");
  // If the call fails, "{}" has no such field and the comparison fails, with no parse error.
  EXPECT_EQ(json::parse(FlatInvoke(app(), "loadView", "bad").value_or("{}"))["lastViewTime"],
            "0001-01-01T00:00:00Z");
  const std::string file = legacy_folder_ + "/history.json";
  EXPECT_EQ(FlatInvoke(app(), "mergeHistoriesFromLocal", file).value_or("failed"), "");
  // The second merge reads the file the first one wrote, so the zero time must also survive being
  // read back.
  EXPECT_EQ(FlatInvoke(app(), "mergeHistoriesFromLocal", file).value_or("failed"), "");
  EXPECT_EQ(FlatInvoke(app(), "deleteViewLog", "bad").value_or("failed"), "");
  // Only the damaged row is gone; the other entry is untouched.
  EXPECT_EQ(library_.Column("SELECT id FROM comic_views"), std::vector<std::string>{"good"});
}

TEST_F(LegacyHistoryTest, AServiceFailureEndsTheImportAndARetryGoesOnWithoutFetchingAgain) {
  const std::string path = MakeLegacy({
      {"c-1", 1, "第1话", 1600000000000, 1},
      {"c-2", 2, "第2话", 1600000001000, 2},
      {"c-3", 3, "第3话", 1600000002000, 3},
  });
  // Only the second of three records fails, so the test can see what happens before and after it.
  fake_.Override("comics/c-2", 400, R"({"code":400,"error":"1014","message":"comic not found"})");
  EXPECT_EQ(Import(path), "error: comic not found");
  // c-2 has a converting event but no fetching one: that event is sent only once the details have
  // arrived.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"EXPORT:正在转换 : c-1", "EXPORT:正在获取漫画信息 : c-1",
                                      "EXPORT:正在转换 : c-2"}));
  // Records are stored one at a time, so what was imported before the failure stays.
  EXPECT_EQ(Reading("c-1"), "1|第1话|0|1600000000000");
  EXPECT_EQ(Reading("c-2"), "<none>");
  EXPECT_EQ(fake_.Count("comics/c-3"), 0u);

  fake_.ClearOverrides();
  EXPECT_EQ(Import(path), "");
  // Still the one request of the first run, because c-1 now has an entry.
  EXPECT_EQ(fake_.Count("comics/c-1"), 1u);
  // The failed request and the one of the retry.
  EXPECT_EQ(fake_.Count("comics/c-2"), 2u);
  EXPECT_EQ(Reading("c-3"), "3|第3话|2|1600000002000");
}

TEST_F(LegacyHistoryTest, TheEntryGoesByTheIdTheServiceGives) {
  // The service answers the request for "old-id" with a comic whose own id is "new-id".
  fake_.Override("comics/old-id", 200,
                 Envelope({{"comic", {{"_id", "new-id"}, {"title", "moved"}, {"epsCount", 4}}}}));
  EXPECT_EQ(Import(MakeLegacy({{"old-id", 1, "第1话", 1600000000000, 1}})), "");
  // The query returns every row, so this also shows that no entry was made under "old-id".
  EXPECT_EQ(library_.Column("SELECT id || '|' || title FROM comic_views"),
            std::vector<std::string>{"new-id|moved"});
}

TEST_F(LegacyHistoryTest, AnEmptyLegacyTableImportsNothing) {
  EXPECT_EQ(Import(MakeLegacy({})), "");
  EXPECT_TRUE(Events().empty());
  // With no records to convert, the service is not contacted at all.
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace tovaki
