// The history shared through a local file and through real WebDAV servers (rclone with Basic
// authentication, Apache with Digest), with real library databases.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/data/json.h"
#include "support/request_cutter.h"
#include "support/scratch_app.h"
#include "support/sqlite_file.h"
#include "support/webdav_servers.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/tovaki.h"

namespace tovaki {
namespace {

namespace fs = std::filesystem;
using comic_center::ComicView;
using platform::Time;

constexpr char kUser[] = "reader";
// The password holds an at sign, a colon and a non-ASCII letter. Basic authentication joins the
// user and the password with a colon, so the login works only if the pair is divided at the first
// colon and both sides encode the letter alike.
constexpr char kPassword[] = "p@ss:wörd";

// An entry read `minute` minutes after a fixed instant (shown at `offset_hours`), at episode
// `ep_order`.
ComicView Entry(const std::string& id, int minute, int32_t ep_order, int offset_hours = 8) {
  ComicView view;
  view.id = id;
  view.created_at = Time::FromUnix(1600000000);
  view.title = "title of " + id;
  view.categories = R"(["a"])";
  view.tags = "[]";
  // The offset changes how the time is shown, not the instant: Entry("c0", 5000, 7, -5) and
  // Entry("c0", 5000, 7) have the same UnixMillis and so the same summary. Minute 10 gives
  // 1700000600 seconds.
  view.last_view_time = Time::FromUnix(1700000000 + minute * 60, 0, offset_hours * 3600);
  view.last_view_ep_order = ep_order;
  view.last_view_ep_title = "ep " + std::to_string(ep_order);
  // One more than the episode, so that a mix-up of the two numbers shows in a summary:
  // Entry("mine", 10, 1) becomes "mine@1700000600000#1|ep 1|2".
  view.last_view_picture_rank = ep_order + 1;
  return view;
}

// "id@millis#episode|title|picture" of each entry, in order: what two histories must agree on.
std::vector<std::string> Summary(const std::vector<ComicView>& views) {
  // Title, categories, tags, creation time and time offset stay out of the comparison, so two
  // histories can agree here and still differ in those.
  std::vector<std::string> lines;
  for (const auto& view : views) {
    lines.push_back(view.id + "@" + std::to_string(view.last_view_time.UnixMillis()) + "#" +
                    std::to_string(view.last_view_ep_order) + "|" + view.last_view_ep_title + "|" +
                    std::to_string(view.last_view_picture_rank));
  }
  return lines;
}

// Where two summaries part, for a readable failure of long lists; empty when they agree.
std::string Difference(const std::vector<std::string>& actual,
                       const std::vector<std::string>& expected) {
  for (size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    const std::string a = i < actual.size() ? actual[i] : "<none>";
    const std::string e = i < expected.size() ? expected[i] : "<none>";
    if (a != e) return "entry " + std::to_string(i) + ": " + a + " instead of " + e;
  }
  return {};
}

// Parses a shared file's text back into entries. A text that does not parse fails the test and
// counts as an empty history; EXPECT is needed because ASSERT cannot be used in a function that
// returns a value.
std::vector<std::string> FileSummary(const std::string& text) {
  auto views = platform::ParseJson<std::vector<ComicView>>(text, platform::JsonMode::kInterface);
  EXPECT_TRUE(views) << text.substr(0, 200);
  return Summary(views.value_or(std::vector<ComicView>{}));
}

// A file that cannot be opened reads as empty text, the same as an empty file, so a check that a
// file exists needs more than this.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so the
// bytes can be read by others once this returns. It creates no folders.
void WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sorted because a directory iterator gives names in no fixed order. Tests use it to see that a
// sync left no temporary file behind.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class HistorySyncTest : public ::testing::Test {
 protected:
  App& app() { return scratch_.app(); }
  comic_center::Store& library() { return app().comic_center(); }

  // Fills the library through the same merge a sync uses, so an id already present keeps whichever
  // reading is later. A failed ASSERT here leaves this helper, not the test that called it.
  void Seed(const std::vector<ComicView>& views) {
    ASSERT_TRUE(comic_center::MergeViews(library(), views));
  }

  // At most the 1000 latest entries, latest first. Older rows are not seen here; Count() looks at
  // the whole table.
  std::vector<std::string> Newest() {
    auto views = comic_center::LoadLast1000Log(library());
    EXPECT_TRUE(views);
    return Summary(views.value_or(std::vector<ComicView>{}));
  }

  // The text a shared file must equal byte for byte after a successful sync, made from what the
  // library holds at the moment of the call.
  std::string NewestJson() {
    auto views = comic_center::LoadLast1000Log(library());
    EXPECT_TRUE(views);
    return platform::ToJson(views.value_or(std::vector<ComicView>{}));
  }

  std::string Count() { return file_.One("SELECT count(*) FROM comic_views"); }

  // A folder of the test's own for history files, inside the scratch data folder.
  std::string Folder() {
    // Apart from the databases, so that FolderNames sees just history files and whatever a sync
    // leaves beside them. Calling it again is harmless, since create_directories accepts a folder
    // that exists.
    const std::string folder = scratch_.data_folder() + "/shared";
    fs::create_directories(folder);
    return folder;
  }

  testing::ScratchApp scratch_;
  // Direct SQL access to the library's database file. It must stay declared after scratch_,
  // because its initializer takes the path from there.
  testing::SqliteFile file_{scratch_.databases() + "/comic_center.db"};
};

TEST_F(HistorySyncTest, LocalFileIsWrittenWithTheNewest1000AndMergedBack) {
  const std::string path = Folder() + "/历史 记录.json";
  // Success is answered with empty text, so value_or("failed") turns an error into something that
  // cannot equal it. The missing file counts as an empty history, and the empty library is then
  // written as "[]".
  ASSERT_EQ(FlatInvoke(app(), "mergeHistoriesFromLocal", path).value_or("failed"), "");
  EXPECT_EQ(ReadWhole(path), "[]");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::vector<ComicView> local;
  for (int i = 0; i < 1500; ++i) local.push_back(Entry("c" + std::to_string(i), i, 1));
  Seed(local);
  // The other device read c0 later and c1499 earlier than here, and a comic never read here.
  std::vector<ComicView> other = {Entry("c0", 5000, 7, -5), Entry("c1499", 1000, 9, 0),
                                  Entry("elsewhere", 4000, 3, 0)};
  WriteWhole(path, platform::ToJson(other));
  // Widens the mode from the 0600 checked above, so that finding 0600 again after the merge shows
  // that the replaced file does not take over the mode of the old one.
  chmod(path.c_str(), 0644);

  ASSERT_EQ(FlatInvoke(app(), "mergeHistoriesFromLocal", path).value_or("failed"), "");
  // 1500 seeded rows and "elsewhere" make 1501; c0 and c1499 update rows that exist instead of
  // adding new ones.
  EXPECT_EQ(Count(), "1501") << "older entries stay in the local history";
  const auto newest = Newest();
  // The order is c0 at minute 5000, "elsewhere" at 4000, then c1499, which keeps its own minute
  // 1499 because the other device's 1000 is earlier. The remaining 997 places go to c1498 down to
  // c502.
  ASSERT_EQ(newest.size(), 1000u);
  EXPECT_EQ(newest[0], Summary({Entry("c0", 5000, 7)})[0]);
  EXPECT_EQ(newest[1], Summary({Entry("elsewhere", 4000, 3)})[0]);
  EXPECT_EQ(newest[2], Summary({Entry("c1499", 1499, 1)})[0]);
  EXPECT_EQ(ReadWhole(path), NewestJson());
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Nothing changed since: the same file again, and no temporary file left beside it.
  const std::string first = ReadWhole(path);
  ASSERT_EQ(FlatInvoke(app(), "mergeHistoriesFromLocal", path).value_or("failed"), "");
  EXPECT_EQ(ReadWhole(path), first);
  EXPECT_EQ(FolderNames(Folder()), (std::vector<std::string>{"历史 记录.json"}));
}

TEST_F(HistorySyncTest, AFileThatIsNoHistoryChangesNothing) {
  Seed({Entry("mine", 10, 1)});
  const std::string path = Folder() + "/history.json";
  const std::string entry = platform::ToJson(Entry("theirs", 20, 2));
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "invalid JSON at offset 0"},
      {"not_json", "history", "invalid JSON at offset 1"},
      {"cut_short", "[" + entry, "invalid JSON at offset " + std::to_string(entry.size() + 1)},
      {"object", entry, "cannot decode object into list"},
      {"wrong_member_type", "[" + entry + R"(,{"id":"x","lastViewEpOrder":"3"}])",
       R"(cannot decode string into integer member "lastViewEpOrder")"},
      {"not_an_object", "[" + entry + ",5]", "cannot decode number into object"},
      {"bad_time", "[" + entry + R"(,{"id":"x","lastViewTime":"yesterday"}])",
       R"(parsing time "yesterday": invalid format)"},
      {"nested", std::string(100000, '[') + std::string(100000, ']'),
       "invalid JSON: nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWhole(path, c.bytes);
    auto result = FlatInvoke(app(), "mergeHistoriesFromLocal", path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "history file " + path + ": " + c.error);
    EXPECT_EQ(ReadWhole(path), c.bytes);
    EXPECT_EQ(Newest(), Summary({Entry("mine", 10, 1)}));
  }
  EXPECT_EQ(FolderNames(Folder()), (std::vector<std::string>{"history.json"}));
}

TEST_F(HistorySyncTest, LocalFilesLargerThan64MBAreRefusedUnread) {
  Seed({Entry("mine", 10, 1)});
  const std::string path = Folder() + "/history.json";
  WriteWhole(path, "[]");
  fs::resize_file(path, size_t{100} << 20);  // sparse: no 100 MB written for the test
  auto result = FlatInvoke(app(), "mergeHistoriesFromLocal", path);
  ASSERT_FALSE(result);
  // The limit is 64 << 20 = 67108864 bytes and the file has 104857600. The message also shows that
  // the content was not parsed: the zero bytes after "[]" would have given a JSON error.
  EXPECT_EQ(result.error().message, "history file " + path + " is larger than 67108864 bytes");
  EXPECT_EQ(fs::file_size(path), size_t{100} << 20);
  EXPECT_EQ(Newest(), Summary({Entry("mine", 10, 1)}));
}

// Files of this process may grow no further than `bytes` while it lives: writes beyond fail
// with EFBIG, as on a full disk.
class FileSizeLimit {
 public:
  // By default SIGXFSZ ends the process, so it is ignored before the limit is lowered; a write
  // beyond the limit then returns an error instead. Both settings hold for the whole process, so
  // the object should live just around the call under test.
  explicit FileSizeLimit(rlim_t bytes) {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    // Only the soft limit is lowered. The hard limit stays, which lets the destructor raise the
    // soft one again without special rights.
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    // Undone in reverse order: the signal gets its old handling back once the old limit is in
    // force again.
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = nullptr;
};

TEST_F(HistorySyncTest, AWriteThatFailsLeavesTheOldFileAndWhatWasMerged) {
  std::vector<ComicView> local;
  for (int i = 0; i < 1000; ++i) local.push_back(Entry("c" + std::to_string(i), i, 1));
  Seed(local);
  const std::string path = Folder() + "/history.json";
  // Minute 5000 is later than the seeded minutes 0 to 999, so a merge that took place shows as the
  // first entry of the library.
  const std::string old = platform::ToJson(std::vector<ComicView>{Entry("theirs", 5000, 4)});
  WriteWhole(path, old);
  // The merge's one insert then goes to the start of an empty write-ahead log, well within the
  // limit; the new file of 1000 entries does not fit.
  file_.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  {
    // 65536 bytes leave about 65 for each of the 1000 entries, less than the member names of a
    // single entry take. The limit ends with this block, before the checks below and the clean-up
    // of the test.
    FileSizeLimit limit(size_t{64} << 10);
    auto result = FlatInvoke(app(), "mergeHistoriesFromLocal", path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "write " + path + ": File too large");
  }
  // The old bytes survive, so the new content must not be written over the file in place. The
  // merge into the library comes before the write and is not rolled back when the write fails.
  EXPECT_EQ(ReadWhole(path), old);
  EXPECT_EQ(Newest()[0], Summary({Entry("theirs", 5000, 4)})[0]);
  EXPECT_EQ(FolderNames(Folder()), (std::vector<std::string>{"history.json"}));
}

TEST_F(HistorySyncTest, ALookupFailureOtherThanAMissingFileIsTheError) {
  Seed({Entry("mine", 10, 1)});
  const std::string folder = Folder();
  WriteWhole(folder + "/plain", "a file");
  // Nobody writes into it: an open that waited for a writer would never answer.
  ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {folder + "/plain/history.json", "stat " + folder + "/plain/history.json: Not a directory"},
      // Missing: nothing to merge, and no folder is made for the file.
      {folder + "/missing/history.json",
       "create " + folder + "/missing/history.json: No such file or directory"},
      {folder, folder + " is a folder"},
      {folder + "/pipe", folder + "/pipe is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = FlatInvoke(app(), "mergeHistoriesFromLocal", c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
  }
  EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{"pipe", "plain"}));
  EXPECT_EQ(Newest(), Summary({Entry("mine", 10, 1)}));
}

// An entry without an id names no comic: it is skipped, and the others are merged.
TEST_F(HistorySyncTest, EntriesWithoutAnIdAreSkipped) {
  const std::string path = Folder() + "/history.json";
  WriteWhole(path, "[" + platform::ToJson(Entry("theirs", 20, 2)) +
                       R"(,{"title":"no id","lastViewTime":"2024-01-01T00:00:00Z"},{"id":""}])");
  ASSERT_EQ(FlatInvoke(app(), "mergeHistoriesFromLocal", path).value_or("failed"), "");
  EXPECT_EQ(Newest(), Summary({Entry("theirs", 20, 2)}));
  EXPECT_EQ(file_.One("SELECT count(*) FROM comic_views WHERE id = ''"), "0");
}

// Both servers, for what every server must show; each test starts its own.
struct ServerKind {
  // What a parameter of the WebDAV tests carries. It holds a function rather than a server, so
  // that nothing is started while the test list is built; SetUp calls it for each test.
  std::string name;
  std::function<std::unique_ptr<testing::WebDavServer>()> start;
};

// Found by GoogleTest through the namespace of ServerKind. Without it a parameter would be printed
// as the raw bytes of the struct.
void PrintTo(const ServerKind& kind, std::ostream* out) { *out << kind.name; }

std::string WebDavParams(const std::string& root, const std::string& file,
                         const std::string& password = kPassword) {
  // Built by the JSON writer, so special characters in the password and the path are escaped as
  // JSON needs. The user name is fixed; only the password can be made wrong.
  return platform::ToJson(std::map<std::string, std::string>{
      {"root", root}, {"username", kUser}, {"password", password}, {"file", file}});
}

// Runs each of its tests once per server. Being a member of the derived class, the server is
// destroyed before the app in the base class.
class HistoryWebDavTest : public HistorySyncTest, public ::testing::WithParamInterface<ServerKind> {
 protected:
  void SetUp() override { server_ = GetParam().start(); }

  std::unique_ptr<testing::WebDavServer> server_;
};

TEST_P(HistoryWebDavTest, FirstSyncMakesTheFoldersThenTheFileIsMergedAndReplaced) {
  Seed({Entry("mine", 10, 1), Entry("shared", 20, 2)});
  const std::string file = "sync/设备 1/history.json";
  // Without the final "/" of the root and with a leading one on the file.
  std::string root = server_->root();
  root.pop_back();
  ASSERT_EQ(FlatInvoke(app(), "mergeHistoriesFromWebDav", WebDavParams(root, "/" + file))
                .value_or("failed"),
            "");
  // Two levels are missing at first, "sync" and the folder inside it, whose name has a space and
  // non-ASCII characters that a URL must carry percent-encoded.
  EXPECT_TRUE(server_->HasFolder("sync/设备 1"));
  EXPECT_EQ(server_->ReadFile(file).value_or("missing"), NewestJson());

  // Another device wrote its own file since.
  server_->WriteFile(file, platform::ToJson(std::vector<ComicView>{Entry("shared", 30, 5, 0),
                                                                   Entry("theirs", 5, 3, 0)}));
  // This time the root ends in "/" and the file has no leading one; both spellings must lead to
  // the same remote file.
  ASSERT_EQ(FlatInvoke(app(), "mergeHistoriesFromWebDav", WebDavParams(server_->root(), file))
                .value_or("failed"),
            "");
  // "shared" takes the other device's reading, minute 30 over 20; "mine" stays at 10 and "theirs"
  // joins at 5. Library and remote file must then hold the same three.
  const std::vector<std::string> expected =
      Summary({Entry("shared", 30, 5), Entry("mine", 10, 1), Entry("theirs", 5, 3)});
  EXPECT_EQ(Newest(), expected);
  EXPECT_EQ(FileSummary(server_->ReadFile(file).value_or("")), expected);
}

TEST_P(HistoryWebDavTest, TwoDataFoldersSyncingInTurnsAgreeOnTheNewest1000) {
  std::unique_ptr<App> devices[2];
  for (int d = 0; d < 2; ++d) {
    const std::string folder = scratch_.data_folder() + "/device" + std::to_string(d);
    fs::create_directories(folder);
    devices[d] = std::make_unique<App>(folder, testing::TestAppOptions());
  }
  // 700 comics each, 100 of them read on both at other times: 1300 in all.
  std::map<std::string, ComicView> newest_of;
  for (int d = 0; d < 2; ++d) {
    std::vector<ComicView> views;
    // Device 0 reads at minutes 0, 3, 6 and so on, device 1 at 1, 4, 7 and so on. The shared
    // comics of device 0 fall on minutes that leave 2 when divided by 3, so these times cannot
    // coincide.
    for (int i = 0; i < 600; ++i) {
      views.push_back(Entry("d" + std::to_string(d) + "-" + std::to_string(i), i * 3 + d, d));
    }
    // Device 0 reads comic i at minute 21i + 2, device 1 at 1004 - 7i and a half. For i = 35 that
    // is 737 against 759.5, so device 1 is later; for i = 36 it is 758 against 752.5. Device 1
    // thus wins 36 comics and device 0 the other 64.
    for (int i = 0; i < 100; ++i) {
      // Each device newer for some; no two instants alike (the order of equal ones is free),
      // the second device's half a minute off the others'.
      const int minute = d == 0 ? i * 21 + 2 : 1004 - i * 7;
      ComicView both = Entry("both-" + std::to_string(i), minute, 10 + d, d == 0 ? 8 : -3);
      if (d == 1) both.last_view_time = Time::FromUnix(both.last_view_time.UnixSeconds() + 30);
      views.push_back(both);
    }
    for (const auto& view : views) {
      // Works out the expected history without the code under test: emplace leaves an id that is
      // already there alone, and the later instant then replaces it.
      auto [found, added] = newest_of.emplace(view.id, view);
      if (!added && found->second.last_view_time.UnixMillis() < view.last_view_time.UnixMillis())
        found->second = view;
    }
    ASSERT_TRUE(comic_center::MergeViews(devices[d]->comic_center(), views));
  }
  std::vector<ComicView> all;
  for (const auto& [id, view] : newest_of) all.push_back(view);
  // Latest first. As no two instants are equal, the order, and with it the cut from 1300 to 1000
  // below, has one possible result.
  std::sort(all.begin(), all.end(), [](const ComicView& a, const ComicView& b) {
    return a.last_view_time.CompareInstant(b.last_view_time) > 0;
  });
  all.resize(1000);
  const std::vector<std::string> expected = Summary(all);

  const std::string params = WebDavParams(server_->root(), "history.json");
  // Turn 0 uploads device 0's 700 entries, turn 1 merges them into device 1 and uploads the newest
  // 1000, turn 2 brings these to device 0. Turn 3 repeats device 1 and must change nothing.
  for (int turn = 0; turn < 4; ++turn) {
    ASSERT_EQ(FlatInvoke(*devices[turn % 2], "mergeHistoriesFromWebDav", params).value_or("failed"),
              "")
        << turn;
  }
  for (int d = 0; d < 2; ++d) {
    auto newest = comic_center::LoadLast1000Log(devices[d]->comic_center());
    ASSERT_TRUE(newest);
    EXPECT_EQ(Difference(Summary(*newest), expected), "") << "device " << d;
  }
  EXPECT_EQ(Difference(FileSummary(server_->ReadFile("history.json").value_or("")), expected), "");
}

// The server goes away at one request of the run (or refuses the login): what was merged stays
// merged, and the file the other devices read stays as it was.
TEST_P(HistoryWebDavTest, AnInterruptedSyncLosesNothingAndLeavesTheOldFile) {
  const std::string old = platform::ToJson(std::vector<ComicView>{Entry("theirs", 50, 4, 0)});
  struct Case {
    std::string cut_at;  // empty: the wrong password
    std::string error_start;
    bool merged;
  };
  // A cut GET or a refused login ends the run before there is anything to merge. The PUT comes
  // after the merge, so cutting it leaves "theirs" in the library although the call fails.
  const Case cases[] = {
      {"GET", "webdav: GET history.json: ", false},
      {"PUT", "webdav: PUT history.json: ", true},
      {"", "webdav: GET history.json: 401 Unauthorized", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut_at);
    // The PUT case stores "theirs" in the library; without clearing, it would still be there in
    // the next case.
    ASSERT_TRUE(comic_center::ClearAllViewLog(library()));
    Seed({Entry("mine", 10, 1)});
    server_->WriteFile("history.json", old);
    // "NONE" is not a method the sync sends, so in the password case the cutter lets everything
    // pass and the refusal comes from the server itself.
    testing::RequestCutter cutter(server_->port(), c.cut_at.empty() ? "NONE" : c.cut_at);
    auto result = FlatInvoke(
        app(), "mergeHistoriesFromWebDav",
        WebDavParams(cutter.root(), "history.json", c.cut_at.empty() ? "wrong" : kPassword));
    ASSERT_FALSE(result);
    // Just the start is compared, because the text after a broken connection is the transport's
    // own.
    EXPECT_TRUE(result.error().message.starts_with(c.error_start)) << result.error().message;
    EXPECT_EQ(cutter.cut(), !c.cut_at.empty());
    EXPECT_EQ(server_->ReadFile("history.json").value_or("missing"), old);
    EXPECT_EQ(Newest(), c.merged ? Summary({Entry("theirs", 50, 4), Entry("mine", 10, 1)})
                                 : Summary({Entry("mine", 10, 1)}));
  }
}

// The last function names the instances after their server, as in ".../rclone". GoogleTest accepts
// only letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(
    Servers, HistoryWebDavTest,
    ::testing::Values(
        ServerKind{"rclone",
                   [] { return std::make_unique<testing::RcloneWebDav>(kUser, kPassword); }},
        ServerKind{"apache",
                   [] { return std::make_unique<testing::ApacheWebDav>(kUser, kPassword); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(HistorySyncTest, RemoteFilesTooLargeOrTooDeepAreRefused) {
  testing::RcloneWebDav server(kUser, kPassword);
  Seed({Entry("mine", 10, 1)});
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"100_MB", "[" + std::string((size_t{100} << 20) - 2, ' ') + "]",
       "webdav: GET history.json: answer larger than 67108864 bytes"},
      {"nested", std::string(1 << 20, '['),
       "history file history.json: invalid JSON: nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.WriteFile("history.json", c.bytes);
    auto result =
        FlatInvoke(app(), "mergeHistoriesFromWebDav", WebDavParams(server.root(), "history.json"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(server.ReadFile("history.json").value_or("missing").size(), c.bytes.size());
    EXPECT_EQ(Newest(), Summary({Entry("mine", 10, 1)}));
  }
}

// A server that will not replace a file that exists gets the new file under a temporary name
// first: refusing a PUT over the file changes nothing, and the file is deleted only where the
// server refuses to move over it too; a run cut at that DELETE leaves the old file.
TEST_F(HistorySyncTest, ServersRefusingToReplaceNeverLoseTheFile) {
  testing::ApacheWebDav server(kUser, kPassword);
  Seed({Entry("mine", 10, 1)});
  const std::string old = platform::ToJson(std::vector<ComicView>{Entry("theirs", 50, 4, 0)});
  for (const std::string status : {"405", "409", "412"}) {
    for (const std::string prefix : {"refuses-", "refuses-move-"}) {
      const std::string folder = prefix + status;
      SCOPED_TRACE(folder);
      const std::string file = folder + "/history.json";
      server.WriteFile(file, old);
      {
        testing::RequestCutter cutter(server.port(), "DELETE");
        auto result =
            FlatInvoke(app(), "mergeHistoriesFromWebDav", WebDavParams(cutter.root(), file));
        EXPECT_EQ(cutter.cut(), prefix == "refuses-move-");
        if (cutter.cut()) {
          ASSERT_FALSE(result);
          EXPECT_TRUE(result.error().message.starts_with("webdav: DELETE " + file + ": "))
              << result.error().message;
          EXPECT_EQ(server.ReadFile(file).value_or("missing"), old);
        } else {
          EXPECT_EQ(result.value_or("failed"), "");
          EXPECT_EQ(server.ReadFile(file).value_or("missing"), NewestJson());
          server.WriteFile(file, old);
        }
      }
      ASSERT_EQ(FlatInvoke(app(), "mergeHistoriesFromWebDav", WebDavParams(server.root(), file))
                    .value_or("failed"),
                "");
      EXPECT_EQ(server.ReadFile(file).value_or("missing"), NewestJson());
      // The cut run's temporary file stays where the relay went dead; a full run leaves none.
      const auto names = server.Names(folder);
      EXPECT_EQ(std::ranges::count(names, "history.json"), 1);
      EXPECT_LE(names.size(), prefix == "refuses-move-" ? 2u : 1u);
    }
  }
}

}  // namespace
}  // namespace tovaki
