/*
 * Runs the cleaning calls of a scratch app and checks what they leave in the picture folder, in
 * the two SQLite files and in the list of sent events. CleanScratch seeds pictures and answers
 * with chosen times of last use, the tests then call `clean`, `cleanImageCache` or `autoClean`,
 * and the outcome is read straight from disk and database. The check that recurs is that the files
 * in the folder and the rows of the index name the same pictures. The later tests add pressure: a
 * file that cannot be removed, a hit just before the trim, and threads that keep asking for
 * pictures while a cleaning runs.
 */
#include "tovaki/cache_clean.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/base/time.h"
#include "platform/data/json.h"
#include "support/image_server.h"
#include "support/scratch_app.h"
#include "support/sqlite_file.h"
#include "support/test_images.h"
#include "support/wait.h"
#include "tovaki/database/comic_center/remote_image.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/image.h"
#include "tovaki/tovaki.h"

namespace tovaki {
namespace {

namespace fs = std::filesystem;
using comic_center::RemoteImage;
using platform::Time;
using Names = std::set<std::string>;

// Names under .invalid never resolve, so a picture of this server can only be answered from what
// CacheImage stored; a download would fail.
constexpr char kServer[] = "https://img1.qiro.invalid";

// Shifts only the whole seconds and keeps the nanoseconds and the UTC offset of now. A negative
// count lies in the past: -7200 is two hours ago.
Time SecondsFromNow(int64_t seconds) {
  const Time now = Time::Now();
  return Time::FromUnix(now.UnixSeconds() + seconds, now.Nanos(), now.OffsetSeconds());
}

// The doubled braces are fmt's escape for a single one. `content` is pasted in without JSON
// escaping, so it must hold no quote or backslash.
std::string EventText(const std::string& content) {
  return fmt::format(R"({{"content":"{}","function":"EXPORT"}})", content);
}

// A file that cannot be opened gives an empty string and no error, so a comparison with the
// expected bytes fails as it should.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists direct entries only, with subfolders by their own name, and throws when the folder does
// not exist. Comparing the result with an empty set therefore also proves that the folder is
// there.
Names FolderNames(const std::string& folder) {
  Names names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A context of its own over a scratch folder, with pictures and answers cached as the image cache
// and the response cache keep them, and the events it sends.
class CleanScratch {
 public:
  // The handler captures `this`, so the object has to stay where it was built; the mutex member
  // already rules out copying and moving it.
  CleanScratch() {
    app().events().SetEventSendFunction([this](const std::string& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
  }

  App& app() { return scratch_.app(); }
  const std::string& folder() { return app().folders().remote_image; }
  testing::SqliteFile& library() { return library_; }
  testing::SqliteFile& responses() { return responses_; }

  // Returns a copy made under the lock, so a test can walk through the list while the app may
  // still be adding to it.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Writes the picture's file holding `content` and its index row, last used at `used`.
  RemoteImage CacheImage(const std::string& file_server, const std::string& path, Time used,
                         const std::string& content = "picture") {
    RemoteImage row;
    row.file_server = file_server;
    row.path = path;
    // The file name is derived from server and path by the app's own function. With another name
    // here the row and the file would not belong together the way the app expects.
    row.local_path = RemoteImageFileName(file_server, path);
    row.file_size = static_cast<int64_t>(content.size());
    row.format = "jpeg";
    row.width = 8;
    row.height = 8;
    // Both stamps get the same time, so the age of the row does not depend on which of them is
    // read.
    row.created_at = used;
    row.updated_at = used;
    // The temporary stream is closed at the end of this statement, so the content has been written
    // out before the row that points to it is saved.
    std::ofstream(remotePath(app(), row.local_path), std::ios::binary) << content;
    EXPECT_TRUE(comic_center::SaveRemoteImage(app().comic_center(), row));
    return row;
  }

  // SaveCache takes no time, so the row is stored first and its two stamps are then overwritten
  // through SQL, in the database's own text form. The key is pasted between single quotes and must
  // not contain one.
  void CacheAnswer(const std::string& key, Time saved) {
    network_cache::SaveCache(app().network_cache(), key, "{}");
    responses_.Exec(
        fmt::format("UPDATE network_caches SET created_at = '{0}', updated_at = '{0}' "
                    "WHERE k = '{1}'",
                    saved.DatabaseText(), key));
  }

  std::vector<std::string> ImagePaths() {
    return library_.Column("SELECT path FROM remote_images ORDER BY path");
  }
  // A set, so that it compares directly with FolderNames. Equality means that no file lacks a row
  // and no row lacks its file.
  Names IndexedFiles() {
    const auto names = library_.Column("SELECT local_path FROM remote_images");
    return {names.begin(), names.end()};
  }
  std::vector<std::string> AnswerKeys() {
    return responses_.Column("SELECT k FROM network_caches ORDER BY k");
  }

 private:
  // Has to stay ahead of the two database members: their initialisers ask it for the folder, and
  // members are built in the order of declaration.
  testing::ScratchApp scratch_;
  testing::SqliteFile library_{scratch_.databases() + "/comic_center.db"};
  testing::SqliteFile responses_{scratch_.databases() + "/network_cache.db"};
  std::mutex mutex_;
  // Guarded by mutex_, for the send function as well as for events().
  std::vector<std::string> events_;
};

TEST(CacheCleanTest, CleaningEmptiesItsCachesWithItsEventsInOrder) {
  // The two calls differ in the response cache only: `clean` announces it first and empties it,
  // `cleanImageCache` skips that event and leaves the saved answer in place.
  const struct {
    std::string method;
    std::vector<std::string> events;
    std::vector<std::string> answers_left;
  } cases[] = {
      {"clean", {"清理网络缓存", "清理图片缓存", "清理图片文件", "清理结束"}, {}},
      {"cleanImageCache", {"清理图片缓存", "清理图片文件", "清理结束"}, {"GAME$1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    CleanScratch scratch;
    scratch.CacheImage(kServer, "a.jpg", Time::Now());
    // One picture used now and one used two hours ago: a full cleaning takes both, whatever their
    // age.
    scratch.CacheImage(kServer, "b.jpg", SecondsFromNow(-7200));
    scratch.CacheAnswer("GAME$1", Time::Now());
    // A file without a row, a folder tree, and what an interrupted cleaning set aside.
    std::ofstream(scratch.folder() + "/stray") << "x";
    fs::create_directories(scratch.folder() + "/sub/deeper");
    std::ofstream(scratch.folder() + "/sub/deeper/file") << "x";
    // This folder lies beside the picture folder, not in it, since the suffix is added to the
    // folder's own name. The check of the parent folder at the end of the loop is the one that
    // covers it.
    fs::create_directories(scratch.folder() + ".removing-Ab12Cd/inner");
    std::ofstream(scratch.folder() + ".removing-Ab12Cd/inner/file") << "x";

    auto answer = FlatInvoke(scratch.app(), c.method, "ignored");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "");
    std::vector<std::string> expected_events;
    for (const auto& content : c.events) expected_events.push_back(EventText(content));
    EXPECT_EQ(scratch.events(), expected_events);
    EXPECT_TRUE(scratch.ImagePaths().empty());
    // Deleting rows only moves their pages to SQLite's free list. A count of zero shows that the
    // file was compacted as well.
    EXPECT_EQ(scratch.library().One("PRAGMA freelist_count"), "0");
    EXPECT_EQ(scratch.AnswerKeys(), c.answers_left);
    EXPECT_EQ(FolderNames(scratch.folder()), Names{});
    struct stat status {};
    ASSERT_EQ(::stat(scratch.folder().c_str(), &status), 0);
    // The mask drops the file type and keeps the permission bits, with setuid, setgid and sticky
    // among them. The emptied folder has to be open to its owner alone.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // Only the picture folder itself may remain here, so neither the old set-aside folder nor one
    // from this cleaning is left over.
    EXPECT_EQ(FolderNames(fs::path(scratch.folder()).parent_path().string()), Names{"remote"});
  }
}

TEST(CacheCleanTest, CleanStopsAtAFailingResponseCacheAndAFailingIndex) {
  CleanScratch scratch;
  scratch.CacheImage(kServer, "a.jpg", Time::Now());
  scratch.CacheAnswer("GAME$1", Time::Now());
  // Taking the table away makes the first step of `clean` fail, while the picture index is still
  // intact.
  scratch.responses().Exec("DROP TABLE network_caches");
  auto cleaned = FlatInvoke(scratch.app(), "clean", "");
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().message, "no such table: network_caches");
  // An event goes out before its step is tried, so the failing step is still announced. The
  // missing second event and the surviving picture row show that nothing after it was started.
  EXPECT_EQ(scratch.events(), std::vector<std::string>{EventText("清理网络缓存")});
  EXPECT_EQ(scratch.ImagePaths(), std::vector<std::string>{"a.jpg"});

  const std::string file = RemoteImageFileName(kServer, "a.jpg");
  // Now the index is the part that fails: under its new name the table cannot be found by the app.
  scratch.library().Exec("ALTER TABLE remote_images RENAME TO kept_images");
  auto images = FlatInvoke(scratch.app(), "cleanImageCache", "");
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().message, "no such table: remote_images");
  // The events of the first call are still in the list, so only the last one is looked at.
  EXPECT_EQ(scratch.events().back(), EventText("清理图片缓存"));
  // The picture's file is still there: the index is cleared before files are touched, and a
  // failure there leaves the folder alone.
  EXPECT_EQ(FolderNames(scratch.folder()), Names{file});
}

// Pictures and answers last used (saved) at four times, trimmed by one age each.
TEST(CacheCleanTest, AutoCleanRemovesWhatWasLastUsedBeforeTheAge) {
  // Both lists are in alphabetical order because ImagePaths and AnswerKeys sort their rows; the
  // shorter lists in the cases must be sorted too.
  const std::vector<std::string> all_images = {"in_1999", "later", "old", "recent"};
  const std::vector<std::string> all_answers = {"IN_1999$1", "LATER$1", "OLD$1", "RECENT$1"};
  // The cut-off is now minus the age. With 3600, `old` at 7200 seconds goes and `recent` at 1800
  // stays; with 0 only `later`, 60 seconds ahead, stays; with -120 the cut-off is two minutes
  // ahead and takes that one too. The smallest int64 would push a plain subtraction past the range
  // and still has to remove everything, while the largest removes nothing. Text that is no int64
  // is refused before anything is deleted.
  const struct {
    std::string age;
    std::string error;
    std::vector<std::string> images_left;
    std::vector<std::string> answers_left;
  } cases[] = {
      {"3600", "", {"later", "recent"}, {"LATER$1", "RECENT$1"}},
      {"0", "", {"later"}, {"LATER$1"}},
      {"-120", "", {}, {}},
      // The cut-off in the year 2343: the whole seconds are compared as numbers.
      {"-10000000000", "", {}, {}},
      {"-9223372036854775808", "", {}, {}},
      {"9223372036854775807", "", all_images, all_answers},
      {"abc", R"(parsing "abc": invalid syntax)", all_images, all_answers},
      {"", R"(parsing "": invalid syntax)", all_images, all_answers},
      {"99999999999999999999", R"(parsing "99999999999999999999": value out of range)", all_images,
       all_answers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("age " + c.age);
    CleanScratch scratch;
    // The 1999 time has nine digits of Unix seconds where present times have ten. Compared as text
    // it would sort after them and look like the newest, so it catches a comparison that is not
    // numeric.
    const std::pair<std::string, Time> uses[] = {
        {"in_1999", Time::FromUnix(915148800)},
        {"old", SecondsFromNow(-7200)},
        {"recent", SecondsFromNow(-1800)},
        {"later", SecondsFromNow(60)},
    };
    for (const auto& [name, used] : uses) {
      scratch.CacheImage(kServer, name, used);
      std::string key = name;
      // Digits and the underscore pass through unchanged, so `in_1999` becomes the key
      // `IN_1999$1`.
      std::transform(key.begin(), key.end(), key.begin(), ::toupper);
      scratch.CacheAnswer(key + "$1", used);
    }

    auto answer = FlatInvoke(scratch.app(), "autoClean", c.age);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(*answer, "");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.error);
    }
    EXPECT_EQ(scratch.ImagePaths(), c.images_left);
    EXPECT_EQ(scratch.AnswerKeys(), c.answers_left);
    // Holds for the refused ages as well: there the files and rows are both untouched.
    EXPECT_EQ(FolderNames(scratch.folder()), scratch.IndexedFiles());
    // Unlike the full cleanings, the trim sends no events, whether it succeeds or fails.
    EXPECT_TRUE(scratch.events().empty());
  }
}

// Both databases are compacted, also when the image cache has nothing to trim.
TEST(CacheCleanTest, AutoCleanCompactsBothDatabases) {
  CleanScratch scratch;
  for (auto* file : {&scratch.library(), &scratch.responses()}) {
    // Writes 300 rows of 4000 characters, roughly 1.2 MB, and drops the table again, which leaves
    // its pages unused inside the file.
    file->Exec(
        "CREATE TABLE filler (v);"
        "INSERT INTO filler WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
        "i < 300) SELECT hex(randomblob(2000)) FROM n;"
        "DROP TABLE filler");
    // Guards the test itself: if the pages had already been given back, the later check for zero
    // would pass without any compaction.
    ASSERT_NE(file->One("PRAGMA freelist_count"), "0");
  }
  // Free pages still count as pages of the file, so this is the size with the dropped filler
  // included.
  const std::string pages_before = scratch.library().One("PRAGMA page_count");
  // Only an answer is old and no picture is cached, so the library has nothing to delete and must
  // be compacted all the same.
  scratch.CacheAnswer("OLD$1", SecondsFromNow(-7200));

  ASSERT_TRUE(FlatInvoke(scratch.app(), "autoClean", "3600"));
  EXPECT_TRUE(scratch.AnswerKeys().empty());
  for (auto* file : {&scratch.library(), &scratch.responses()}) {
    EXPECT_EQ(file->One("PRAGMA freelist_count"), "0");
  }
  // Nearly the whole file was filler, so a real compaction brings it far below a tenth of its
  // former pages; an empty free list alone would not show that the file shrank.
  EXPECT_LT(std::stoi(scratch.library().One("PRAGMA page_count")), std::stoi(pages_before) / 10);
}

// Each statement of the library the trim runs, with the rows it returned or changed; the deletes
// of one batch count as one.
std::vector<std::string> TrimStatements(const std::string& log) {
  // Matches a log line such as `[0.153ms] [rows:10] VACUUM`: the first group is the row count, the
  // second the SQL text. Lines of another shape are skipped.
  static const std::regex line(R"(^\[[0-9.]+ms\] \[rows:([0-9]+)\] (.*)$)");
  std::vector<std::string> statements;
  std::istringstream lines(log);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;
    const std::string sql = match[2];
    if (sql.starts_with("SELECT") &&
        sql.find("FROM `remote_images` WHERE `deleted_at` IS NULL") != std::string::npos) {
      statements.push_back("select " + match[1].str());
    } else if (sql.starts_with("DELETE FROM `remote_images`")) {
      // A batch's rows go one statement each, in one transaction: counted together.
      int rows = std::stoi(match[1].str());
      // Adds this delete to the one just before it: "delete 3" followed by a delete of one row
      // becomes "delete 4". The 7 skips the word and its space. A select in between starts a new
      // count, which keeps the batches apart.
      if (!statements.empty() && statements.back().starts_with("delete ")) {
        rows += std::stoi(statements.back().substr(7));
        statements.pop_back();
      }
      statements.push_back(fmt::format("delete {}", rows));
    } else if (sql.starts_with("DELETE FROM `network_caches`")) {
      statements.push_back("responses");
    } else if (sql == "VACUUM") {
      statements.push_back("VACUUM");
    }
  }
  return statements;
}

TEST(CacheCleanTest, TwentyFiveOldPicturesGoInBatchesOfTenUntilAQueryFindsNone) {
  CleanScratch scratch;
  for (int i = 0; i < 25; ++i) {
    // The times run from 7200 to 7176 seconds ago, one second apart, and all lie well beyond the
    // age of 3600.
    scratch.CacheImage(kServer, fmt::format("p{:02}", i), SecondsFromNow(-7200 + i));
  }
  scratch.CacheImage(kServer, "fresh", Time::Now());
  ::testing::internal::CaptureStdout();
  auto answer = autoClean(scratch.app(), 3600);
  // Fetched before the first assertion, because an ASSERT leaves the test at once and would keep
  // stdout captured.
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answer) << answer.error().message;
  // 25 pictures make batches of 10, 10 and 5. The short third batch is not taken as the end; only
  // the select that finds 0 rows stops the loop. The response cache is trimmed and compacted
  // before the library is touched.
  EXPECT_EQ(TrimStatements(log),
            (std::vector<std::string>{"responses", "VACUUM", "select 10", "delete 10", "select 10",
                                      "delete 10", "select 5", "delete 5", "select 0", "VACUUM"}));
  EXPECT_EQ(scratch.ImagePaths(), std::vector<std::string>{"fresh"});
  EXPECT_EQ(FolderNames(scratch.folder()), scratch.IndexedFiles());
}

// A file gone by hand is no failure; one that cannot be removed is reported, and stays without a
// row until the next full cleaning.
TEST(CacheCleanTest, AFileThatCannotBeRemovedIsTheTrimsError) {
  CleanScratch scratch;
  const Time old = SecondsFromNow(-7200);
  const RemoteImage gone = scratch.CacheImage(kServer, "gone", old);
  const RemoteImage blocked = scratch.CacheImage(kServer, "blocked", old);
  // Fourteen old pictures in all, which is more than one batch of ten, so the failure leaves work
  // for a second trim.
  for (int i = 0; i < 12; ++i) scratch.CacheImage(kServer, fmt::format("plain{:02}", i), old);
  fs::remove(remotePath(scratch.app(), gone.local_path));
  const std::string in_place = remotePath(scratch.app(), blocked.local_path);
  fs::remove(in_place);
  // A folder with something in it takes the place of the file, and deleting it as a file fails.
  fs::create_directories(in_place + "/inside");

  auto answer = FlatInvoke(scratch.app(), "autoClean", "3600");
  ASSERT_FALSE(answer);
  // The ending is the system's text for EISDIR, which Linux returns when a directory is unlinked.
  EXPECT_EQ(answer.error().message, "remove " + in_place + ": Is a directory");
  // The rows of its batch went first: the next trim goes on with the rest and succeeds.
  EXPECT_EQ(std::ranges::count(scratch.ImagePaths(), "blocked"), 0);
  ASSERT_TRUE(FlatInvoke(scratch.app(), "autoClean", "3600"));
  EXPECT_TRUE(scratch.ImagePaths().empty());
  // The second trim goes by rows, and `blocked` has none any more, so the folder in its place is
  // neither tried again nor reported.
  EXPECT_EQ(FolderNames(scratch.folder()), Names{blocked.local_path});

  // The full cleaning empties the picture folder as a whole and needs no row to find what is in
  // it.
  ASSERT_TRUE(FlatInvoke(scratch.app(), "cleanImageCache", ""));
  EXPECT_EQ(FolderNames(scratch.folder()), Names{});
}

// A hit answered just before the trim has its stamp queued, maybe not yet written: the picture
// counts as used all the same.
TEST(CacheCleanTest, APictureAnsweredJustBeforeTheTrimStays) {
  // Whether the stamp is written before or after the trim starts depends on thread timing, so one
  // run could miss the bad order; each attempt starts from a fresh scratch.
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    CleanScratch scratch;
    // Both pictures are equally old, so the request below is the only thing that sets them apart.
    const RemoteImage used = scratch.CacheImage(kServer, "used", SecondsFromNow(-7200));
    scratch.CacheImage(kServer, "unused", SecondsFromNow(-7200));
    // This must be a hit, as the server's name cannot be resolved; a miss would fail the
    // assertion.
    ASSERT_TRUE(FlatInvoke(scratch.app(), "remoteImageData",
                           fmt::format(R"({{"fileServer":"{}","path":"used"}})", kServer)));
    ASSERT_TRUE(FlatInvoke(scratch.app(), "autoClean", "3600"));
    EXPECT_EQ(scratch.ImagePaths(), std::vector<std::string>{"used"});
    EXPECT_EQ(FolderNames(scratch.folder()), Names{used.local_path});
  }
}

// Readers ask for pictures of an image server, cached long ago, while a cleaning runs; misses
// fetch them again.
class CleanWithReadersTest : public ::testing::Test {
 protected:
  // At ten a batch the trim needs up to thirty rounds for these, which leaves the readers time to
  // get in between.
  static constexpr int kPictures = 300;
  static constexpr int kReaders = 4;

  void SetUp() override {
    app().transport().SetUseApiClientLoadImage(false);
    app().transport().SetImageSwitchKey(0);
    bytes_ = testing::TestJpeg(8, 8);
    // The cached files hold the very bytes that the server delivers, so a reader's comparison
    // passes for a hit and for a picture fetched again.
    const std::string content(bytes_.begin(), bytes_.end());
    for (int i = 0; i < kPictures; ++i) {
      paths_.push_back(fmt::format("p/{:03}.jpg", i));
      server_.Put(paths_.back(), bytes_);
      scratch_.CacheImage(server_.url(), paths_.back(), SecondsFromNow(-7200), content);
    }
  }

  // Drops the clients' idle connections so that the image server can stop at once.
  void TearDown() override { app().transport().changeProxyUrl(""); }

  App& app() { return scratch_.app(); }

  // The file can be checked right after an answer only during a trim, which must spare it. A full
  // cleaning may remove it between the answer and the look.
  enum class CheckFile { kRightAfterTheAnswer, kNo };

  // Runs `cleaning` while kReaders threads ask for random pictures, from before it starts until
  // it has ended. Returns the paths answered; failures are the test's.
  Names RunWithReaders(const std::function<void()>& cleaning, CheckFile check) {
    std::atomic<bool> done{false};
    std::atomic<int> answers{0};
    // Guards `answered` and `failures`; the two atomics beside it are read without it.
    std::mutex mutex;
    Names answered;
    std::vector<std::string> failures;
    std::vector<std::thread> readers;
    for (int reader = 0; reader < kReaders; ++reader) {
      readers.emplace_back([&, reader] {
        // Each reader has its own engine, seeded with its index: nothing is shared between the
        // threads, and the sequence of pictures asked for is the same in every run.
        std::mt19937 random(reader);
        while (!done) {
          const std::string& path = paths_[random() % paths_.size()];
          auto answer =
              FlatInvoke(app(), "remoteImageData",
                         fmt::format(R"({{"fileServer":"{}","path":"{}"}})", server_.url(), path));
          // Kept as text and judged after the threads have ended, so a failing answer does not
          // stop a reader.
          std::string failure;
          DisplayImageData data;
          if (!answer) {
            failure = answer.error().message;
          } else if (!platform::FromJson(*answer, data, platform::JsonMode::kInterface)) {
            failure = "no answer: " + *answer;
          } else if (check == CheckFile::kRightAfterTheAnswer &&
                     FileText(data.final_path) != std::string(bytes_.begin(), bytes_.end())) {
            failure = "the file is not there";
          }
          // Taken only after the request is over, so that the readers really overlap while they
          // ask.
          std::lock_guard lock(mutex);
          answered.insert(path);
          if (!failure.empty()) failures.push_back(path + ": " + failure);
          ++answers;
        }
      });
    }
    // Starts the cleaning only when requests are in full flow. This has to be an EXPECT: returning
    // here with threads not yet joined would end the whole program.
    EXPECT_TRUE(testing::WaitUntil([&] { return answers >= 50; }, testing::kPatience,
                                   std::chrono::microseconds(100)))
        << "the readers got " << answers << " answers";
    cleaning();
    done = true;
    // A reader finishes the request it is in and records its path before it sees `done`. After the
    // joins the two collections can be read without the lock.
    for (auto& reader : readers) reader.join();
    // Hits may still have stamps queued, so these are worked off before the caller looks at the
    // rows.
    app().cache_hit_stamper().Flush();
    EXPECT_EQ(failures, std::vector<std::string>{});
    return answered;
  }

  // Declared before scratch_, so it is destroyed after it: the server outlives the app that
  // fetches from it.
  testing::ImageServer server_;
  CleanScratch scratch_;
  std::vector<uint8_t> bytes_;
  std::vector<std::string> paths_;
};

// Every picture answered during the trim counts as used, and keeps its row and its file; every
// other one goes with both.
TEST_F(CleanWithReadersTest, ATrimNeverRemovesAPictureItAnswers) {
  const Names answered = RunWithReaders(
      [&] {
        auto trimmed = FlatInvoke(app(), "autoClean", "3600");
        EXPECT_TRUE(trimmed) << trimmed.error().message;
      },
      CheckFile::kRightAfterTheAnswer);
  const auto left = scratch_.ImagePaths();
  // Works in both directions. A picture missing on the left was removed although it had been
  // answered; an extra one was kept although nobody asked for it.
  EXPECT_EQ(Names(left.begin(), left.end()), answered);
  EXPECT_EQ(FolderNames(scratch_.folder()), scratch_.IndexedFiles());
}

// Whatever the readers fetched again during the cleaning has both its row and its file.
TEST_F(CleanWithReadersTest, AFullCleaningLeavesNoRowWithoutItsFile) {
  // The answered paths are ignored, because a picture answered early may rightly be gone. Only the
  // agreement of files and rows can be demanded.
  RunWithReaders(
      [&] {
        auto cleaned = FlatInvoke(app(), "cleanImageCache", "");
        EXPECT_TRUE(cleaned) << cleaned.error().message;
      },
      CheckFile::kNo);
  EXPECT_EQ(FolderNames(scratch_.folder()), scratch_.IndexedFiles());
}

}  // namespace
}  // namespace tovaki
