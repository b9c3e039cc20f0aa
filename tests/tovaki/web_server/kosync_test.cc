// The e-reader progress sync under "/kosync/", spoken to by a client of these tests' own written
// from the protocol, with every document digest taken independently by Python's hashlib over the
// bytes the server sends (or the export writes).
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/net/crypto.h"
#include "support/archive_tools.h"
#include "support/scratch_app.h"
#include "tests/support/raw_http.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/tovaki.h"

namespace tovaki::web_server {
namespace {

namespace fs = std::filesystem;
namespace cc = comic_center;
using Json = nlohmann::json;
using testing::Reply;

constexpr std::string_view kPassword = "secret words";

// The hex MD5 of a password. Registration sends it in the "password" field and signing in sends it
// as x-auth-key, so the two match only if both go through here.
std::string KeyOf(std::string_view password) {
  return platform::crypto::Hex(platform::crypto::Md5(password));
}

// The partial digest as the apps define it, over the bytes at a URL or in a file.
constexpr std::string_view kPythonDigest = R"(
import hashlib, sys, urllib.request
source = sys.argv[1]
if source.startswith('http:'):
    with urllib.request.urlopen(source) as r:
        data = r.read()
else:
    with open(source, 'rb') as f:
        data = f.read()
m = hashlib.md5()
for offset in [0] + [1024 * 4 ** i for i in range(11)]:
    if offset >= len(data):
        break
    m.update(data[offset:offset + 1024])
print(len(data), m.hexdigest())
)";

// What the script prints: the byte count and the digest. The defaults remain if its output holds
// no blank.
struct PythonDigest {
  uint64_t size = 0;
  std::string digest;
};

// Runs the script on a URL or a file path; it tells them apart by the "http:" prefix. The output
// is "<size> <32 hex digits>" and a newline, so taking exactly 32 characters after the blank drops
// the line end.
PythonDigest DigestOf(const std::string& source) {
  testing::ToolRun run = testing::RunTool({"python3", "-c", std::string(kPythonDigest), source});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  PythonDigest result;
  size_t blank = run.output.find(' ');
  if (blank == std::string::npos) return result;
  result.size = std::stoull(run.output.substr(0, blank));
  result.digest = run.output.substr(blank + 1, 32);
  return result;
}

// The protocol's client: one request per connection to the server on 127.0.0.1.
class SyncClient {
 public:
  explicit SyncClient(int port) : port_(port) {}

  // Only remembers the credentials; nothing is sent. Later requests made with `signed_in` carry
  // them, so a test can switch to wrong ones and back between two calls.
  void SignInAs(std::string user, std::string key) {
    user_ = std::move(user);
    key_ = std::move(key);
  }

  // Sends `password` as given, so callers pass KeyOf(...) and not the plain words. No sign-in
  // headers go along, as there is no account yet.
  Reply Register(const std::string& username, const std::string& password) {
    return Send("POST", "/kosync/users/create",
                Json{{"username", username}, {"password", password}}.dump(), false);
  }
  Reply Authorize() { return Send("GET", "/kosync/users/auth", "", true); }
  // `progress` is Json and not a string so that a test can send a page as the text "4" or as the
  // number 5.
  Reply Put(const std::string& document, const Json& progress, double percentage,
            const std::string& device = "reader-app") {
    return Send("PUT", "/kosync/syncs/progress",
                Json{{"document", document},
                     {"progress", progress},
                     {"percentage", percentage},
                     {"device", device},
                     {"device_id", "0123456789ABCDEF"}}
                    .dump(),
                true);
  }
  Reply Get(const std::string& document) {
    return Send("GET", "/kosync/syncs/progress/" + document, "", true);
  }

  // Builds the request by hand, so tests can send bodies that are not JSON and methods a route
  // does not take.
  Reply Send(const std::string& method, const std::string& target, const std::string& body,
             bool signed_in) {
    std::string request = method + " " + target +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                          "Accept: application/vnd.koreader.v1+json\r\n";
    if (!body.empty()) {
      request +=
          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n";
    }
    // Both headers go out even when the stored name and key are empty, which is how the empty
    // sign-in is tested.
    if (signed_in) request += "x-auth-user: " + user_ + "\r\nx-auth-key: " + key_ + "\r\n";
    request += "\r\n" + body;
    return Exchange(request);
  }

 private:
  Reply Exchange(const std::string& request) {
    return testing::ParseReply(testing::RawExchange(port_, request));
  }

  int port_;
  std::string user_;
  std::string key_;
};

// Port 0 lets the system pick a free port, so the real one has to be read from lan_server().port()
// once the server runs.
AppOptions LoopbackOptions() {
  AppOptions options = testing::TestAppOptions();
  options.lan_server = {.host = "127.0.0.1", .port = 0};
  return options;
}

// Gives each test its own app, data folder and running server. `scratch_` is declared first, so it
// exists before the constructor body asks it for the folder that XDG_DATA_HOME is to point into,
// and it is destroyed last.
class KosyncTest : public ::testing::Test {
 protected:
  KosyncTest() {
    // The secrets key of the scratch user lives in the scratch folder.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
    ::setenv("XDG_DATA_HOME", (scratch_.data_folder() + "/user-data").c_str(), 1);
  }
  // Restores the variable for the tests that follow in this process. One that was not set before
  // is removed rather than left empty.
  ~KosyncTest() override {
    if (old_data_home_) {
      ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

  // The client can only be made here, after the server has started, because its port is not known
  // earlier; hence the optional member.
  void SetUp() override {
    ASSERT_TRUE(FlatInvoke(app(), "startWebServer", ""));
    client_.emplace(app().lan_server().port());
  }

  App& app() { return scratch_.app(); }
  SyncClient& client() { return *client_; }
  fs::path download() const { return fs::path(scratch_.data_folder()) / "download"; }
  std::string CbzUrl(const std::string& id) const {
    return "http://127.0.0.1:" + std::to_string(app_port()) + "/opds/cbz/" + id;
  }
  // The accessors that lead to the port are not const, while CbzUrl is; the cast bridges the two,
  // and the port is only read.
  int app_port() const { return const_cast<KosyncTest*>(this)->app().lan_server().port(); }

  // An ASSERT in this and the other helpers ends the helper alone; the calling test runs on with
  // the failure recorded.
  void AllowRegistration() {
    ASSERT_TRUE(properties::SaveProperty(app().properties(), "kosync_register", "true"));
  }
  // Leaves one account, "reader", and a client that signs in as it. It works once per test, since
  // a second registration is refused and would not give 201.
  void SignedIn() {
    AllowRegistration();
    ASSERT_EQ(client().Register("reader", KeyOf(kPassword)).status, 201);
    client().SignInAs("reader", KeyOf(kPassword));
  }

  // Stores the finished download `id` with one episode per entry of `pages` (orders from 1),
  // each picture `picture_bytes` of fixed pseudo-random content.
  void SeedComic(const std::string& id, const std::vector<int>& pages, size_t picture_bytes) {
    cc::Store& store = app().comic_center();
    cc::ComicDownload comic;
    comic.id = id;
    comic.title = "T";
    std::vector<cc::ComicDownloadEp> episodes;
    // Page counts {2, 1} for "big" give the episodes "big-e1" with two pictures and "big-e2" with
    // one.
    for (size_t e = 0; e < pages.size(); ++e) episodes.push_back(Episode(id, int32_t(e + 1)));
    ASSERT_TRUE(cc::CreateDownload(store, comic, episodes));
    for (size_t e = 0; e < pages.size(); ++e) AddPictures(id, episodes[e], pages[e], picture_bytes);
    // Comes last, after AddPictures has marked each episode finished, so that the download is
    // complete when it is reported so.
    ASSERT_TRUE(cc::DownloadSuccess(store, id));
  }
  // Derives the id from comic and order, so an episode added to a comic later follows the same
  // naming as the seeded ones.
  static cc::ComicDownloadEp Episode(const std::string& comic, int32_t order) {
    cc::ComicDownloadEp episode;
    episode.comic_id = comic;
    episode.id = comic + "-e" + std::to_string(order);
    episode.ep_order = order;
    episode.title = "Episode " + std::to_string(order);
    return episode;
  }
  // Follows the steps of a download: store the picture records, write each file and mark its
  // picture done, then mark the episode done. The files lie at <comic>/<episode order>/<picture
  // number from 1> below the download folder.
  void AddPictures(const std::string& comic, const cc::ComicDownloadEp& episode, int count,
                   size_t bytes) {
    cc::Store& store = app().comic_center();
    std::vector<cc::ComicDownloadPicture> pictures(static_cast<size_t>(count));
    for (int r = 0; r < count; ++r) {
      pictures[r].id = episode.id + "-p" + std::to_string(r + 1);
      pictures[r].comic_id = comic;
      pictures[r].ep_id = episode.id;
      pictures[r].ep_order = episode.ep_order;
    }
    ASSERT_TRUE(cc::FetchPictures(store, comic, episode.id, pictures));
    for (int r = 0; r < count; ++r) {
      std::string local =
          comic + "/" + std::to_string(episode.ep_order) + "/" + std::to_string(r + 1);
      fs::create_directories((download() / local).parent_path());
      // The seed differs for each picture as long as an episode has fewer than 1000: the first of
      // episode 2 gets 2000, the second 2001. Distinct content keeps pictures, and so the archives
      // built from them, from being alike.
      std::vector<uint8_t> content =
          testing::RandomBytes(bytes, uint32_t(episode.ep_order * 1000 + r));
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before the picture is reported as stored.
      std::ofstream(download() / local, std::ios::binary)
          .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
      // The content is random bytes and no real picture; "jpeg" is merely what the record says.
      // `local` is relative to the download folder.
      ASSERT_TRUE(cc::PictureSuccess(store, comic, episode.id, pictures[r].id,
                                     int64_t(content.size()), "jpeg", 10, 10, local));
    }
    ASSERT_TRUE(cc::EpSuccess(store, comic, episode.id));
  }
  // Opens the comic's details, as the interface does before it downloads one.
  void View(const std::string& id) {
    cc::ComicView entry;
    entry.id = id;
    entry.title = "T";
    ASSERT_TRUE(cc::ViewComicUpdateInfo(app().comic_center(), entry));
  }
  // A failed call is recorded as a test failure and gives "", on which a caller's Json::parse then
  // throws.
  std::string Invoke(const std::string& method, const std::string& params) {
    auto result = FlatInvoke(app(), method, params);
    EXPECT_TRUE(result.has_value()) << method;
    return result ? *result : "";
  }
  // Looks through the first 50 history entries and gives a null value if the comic is not among
  // them. Indexing that null yields null again, so a comparison with a number fails instead of
  // crashing.
  Json History(const std::string& id) {
    for (const Json& entry : Json::parse(Invoke("viewLogPage", R"({"offset":0,"limit":50})"))) {
      if (entry["id"] == id) return entry;
    }
    return nullptr;
  }
  // The "pse:lastRead" the catalogue gives the comic, or empty.
  std::string LastRead(const std::string& id) {
    Reply feed = testing::RawGet(app_port(), "/opds/all");
    std::smatch found;
    // The "<" after the id keeps "c1" from matching "c10". [^] also matches line breaks, and the
    // lazy *? stops at the first lastRead that follows the id.
    std::regex entry("urn:tovaki:comic:" + id + "<[^]*?pse:lastRead=\"([0-9]+)\"");
    if (!std::regex_search(feed.body, found, entry)) return "";
    return found[1];
  }

  testing::ScratchApp scratch_{LoopbackOptions()};
  std::optional<std::string> old_data_home_;
  std::optional<SyncClient> client_;
};

TEST_F(KosyncTest, TheInterfaceLearnsTheAddressToTypeIntoTheApp) {
  Json addresses = Json::parse(Invoke("webServerAddresses", ""));
  const std::string base = "http://127.0.0.1:" + std::to_string(app_port());
  // Compares the whole object, so a missing or an additional field fails as well as a wrong value.
  EXPECT_EQ(addresses, (Json{{"running", true},
                             {"port", app_port()},
                             {"addresses", {"127.0.0.1"}},
                             {"kosync", {base + "/kosync"}}}));
  Invoke("stopWebServer", "");
  EXPECT_EQ(Json::parse(Invoke("webServerAddresses", ""))["running"], false);
}

// The rows run in order against one app and build on each other: an account made by one row is
// there for the next, and so is the setting. After the 201, the same name gets code 2002, while
// another name gets 2005 although the setting is still "true", because there is room for one
// account only.
TEST_F(KosyncTest, RegistersOneAccountOnlyWhileAllowed) {
  struct Case {
    std::string setting;  // empty: not set
    std::string body;
    int status;
    std::string answer;
  };
  const std::string good = R"({"username":"reader","password":")" + KeyOf(kPassword) + "\"}";
  const Case cases[] = {
      {"", good, 402, R"({"code":2005,"message":"User registration is disabled."})"},
      {"false", good, 402, R"({"code":2005,"message":"User registration is disabled."})"},
      {"true", R"({"username":"","password":"k"})", 403,
       R"({"code":2003,"message":"Invalid request"})"},
      {"true", R"({"username":"reader"})", 403, R"({"code":2003,"message":"Invalid request"})"},
      {"true", "not json", 403, R"({"code":2003,"message":"Invalid request"})"},
      {"true", good, 201, R"({"username":"reader"})"},
      {"true", good, 402, R"({"code":2002,"message":"Username is already registered."})"},
      {"true", R"({"username":"other","password":"k"})", 402,
       R"({"code":2005,"message":"User registration is disabled."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " " + c.body);
    // The first row leaves the property unset, which shows that registration is off by default.
    if (!c.setting.empty()) {
      ASSERT_TRUE(properties::SaveProperty(app().properties(), "kosync_register", c.setting));
    }
    Reply reply = client().Send("POST", "/kosync/users/create", c.body, false);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  }
  // Neither the name nor the key is kept in the clear.
  const std::string stored = properties::LoadProperty(app().properties(), "kosync_account", "");
  EXPECT_TRUE(stored.starts_with("tvk1:")) << stored;
  EXPECT_EQ(stored.find("reader"), std::string::npos);
  // A known path asked with the wrong method answers 405, not 404.
  EXPECT_EQ(client().Send("GET", "/kosync/users/create", "", false).status, 405);
}

// Counts failures up to the limit of ten: four wrong sign-ins and two on the progress routes make
// six, then four more with a bad key. A change to the number of cases above the loop is absorbed
// by `failures`, as long as it stays below ten.
TEST_F(KosyncTest, SignsInWithTheAccountsKeyAndTurnsAwayAnAddressThatKeepsFailing) {
  SignedIn();
  EXPECT_EQ(client().Authorize().body, R"({"authorized":"OK"})");
  struct Case {
    std::string user, key;
  };
  // A wrong password, the right key without its first digit, the name in another case, and empty
  // credentials. All get the same answer, so it does not tell which part was wrong.
  const Case wrong[] = {{"reader", KeyOf("guess")},
                        {"reader", KeyOf(kPassword).substr(1)},
                        {"Reader", KeyOf(kPassword)},
                        {"", ""}};
  int failures = 0;
  for (const Case& c : wrong) {
    SCOPED_TRACE(c.user + " " + c.key);
    client().SignInAs(c.user, c.key);
    Reply reply = client().Authorize();
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, R"({"code":2001,"message":"Unauthorized"})");
    ++failures;
  }
  // The progress routes sign in alike, and their failures count too.
  EXPECT_EQ(client().Put("d", "1", 0.1).status, 401);
  EXPECT_EQ(client().Get("d").status, 401);
  failures += 2;
  // After six failures the right key still works. This success does not clear the count, or the
  // four failures that follow would not reach the limit.
  client().SignInAs("reader", KeyOf(kPassword));
  EXPECT_EQ(client().Authorize().status, 200);
  client().SignInAs("reader", "bad");
  while (failures < 10) {
    EXPECT_EQ(client().Authorize().status, 401);
    ++failures;
  }
  // Now even the right key is turned away for a minute.
  client().SignInAs("reader", KeyOf(kPassword));
  Reply refused = client().Authorize();
  EXPECT_EQ(refused.status, 429);
  // The leading "0" turns an empty header into 0, so the range check below fails instead of stoi
  // throwing.
  int wait = std::stoi("0" + refused.Header("Retry-After"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  EXPECT_EQ(client().Put("d", "1", 0.1).status, 429);
}

TEST_F(KosyncTest, APositionRoundTripsAndTheNewestWins) {
  SignedIn();
  const std::string xpointer = "/body/DocFragment[12]/body/p[3]/text().17";
  // Taken before the request and cut to whole seconds below, so an answer stamped within the same
  // second still passes the lower bound.
  const auto before = std::chrono::system_clock::now();
  Reply put = client().Put("aa11", xpointer, 0.25);
  ASSERT_EQ(put.status, 200) << put.body;
  Json answer = Json::parse(put.body);
  EXPECT_EQ(answer["document"], "aa11");
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(answer["timestamp"].get<int64_t>(), seconds);
  EXPECT_LE(answer["timestamp"].get<int64_t>(), seconds + 60);

  // The position comes back with all its fields and the very timestamp that the PUT answered.
  Json got = Json::parse(client().Get("aa11").body);
  EXPECT_EQ(got, (Json{{"document", "aa11"},
                       {"progress", xpointer},
                       {"percentage", 0.25},
                       {"device", "reader-app"},
                       {"device_id", "0123456789ABCDEF"},
                       {"timestamp", answer["timestamp"]}}));
  // A second PUT for the same document replaces the first, device included.
  ASSERT_EQ(client().Put("aa11", "/body/p[9]", 0.5, "phone").status, 200);
  got = Json::parse(client().Get("aa11").body);
  EXPECT_EQ(got["progress"], "/body/p[9]");
  EXPECT_EQ(got["device"], "phone");
  // A document without a position is no error; the answer is an empty object.
  EXPECT_EQ(client().Get("unknown").body, "{}");

  const std::string invalid = R"({"code":2003,"message":"Invalid request"})";
  // A body that lacks the document, or the progress below, is refused with the same answer.
  EXPECT_EQ(client().Send("PUT", "/kosync/syncs/progress", R"({"progress":"1"})", true).body,
            invalid);
  EXPECT_EQ(client().Send("PUT", "/kosync/syncs/progress", R"({"document":"x"})", true).body,
            invalid);
  // Here the path exists and takes PUT, so GET without a document is a wrong method; only the
  // unknown path further down is a 404.
  EXPECT_EQ(client().Send("GET", "/kosync/syncs/progress", "", true).status, 405);
  EXPECT_EQ(client().Send("POST", "/kosync/syncs/progress/aa11", "{}", true).status, 405);
  EXPECT_EQ(client().Send("GET", "/kosync/nothing", "", true).status, 404);
}

// The digest of the CBZ the catalogue sends, taken by Python over the bytes received, names the
// comic: a small archive sampled once, one past 4 MiB sampled at 4 MiB too; the export's file
// has the same digest.
TEST_F(KosyncTest, TheServedAndTheExportedCbzNameTheirComic) {
  SignedIn();
  // One picture of 20 bytes keeps the archive below 1024 bytes, so the single sample at offset 0
  // covers all of it. For "big", three pictures of 1.5 MiB make over 4.5 MiB, past the sampling
  // offset 1024 * 4^6 = 4 MiB.
  SeedComic("tiny", {1}, 20);
  SeedComic("big", {2, 1}, 1536 * 1024);
  View("tiny");
  View("big");
  const fs::path exports = fs::path(scratch_.data_folder()) / "exports";
  fs::create_directories(exports);
  struct Case {
    std::string id;
    int page;
    int32_t ep_order;
    int32_t rank;
  };
  // Pages count from 1 through the whole comic, ranks from 0 within an episode. "big" has two
  // pictures in its first episode, so page 3 is episode 2, rank 0.
  for (const Case& c : {Case{"tiny", 1, 1, 0}, Case{"big", 3, 2, 0}}) {
    SCOPED_TRACE(c.id);
    PythonDigest served = DigestOf(CbzUrl(c.id));
    if (c.id == "tiny") {
      EXPECT_LT(served.size, 1024u);
    } else {
      EXPECT_GT(served.size, 4u << 20);
    }
    // The call answers with the path of the file it wrote, which DigestOf then reads from disk.
    std::string exported = Invoke("exportComicDownloadToCbz",
                                  Json{{"comicId", c.id}, {"dir", exports.string()}}.dump());
    EXPECT_EQ(DigestOf(exported).digest, served.digest);

    ASSERT_EQ(client().Put(served.digest, std::to_string(c.page), 1.0).status, 200);
    Json entry = History(c.id);
    EXPECT_EQ(entry["lastViewEpOrder"], c.ep_order);
    EXPECT_EQ(entry["lastViewPictureRank"], c.rank);
    EXPECT_EQ(entry["lastViewEpTitle"], "Episode " + std::to_string(c.ep_order));
    EXPECT_EQ(LastRead(c.id), std::to_string(c.page));
  }
}

// Positions flow both ways between the app and the history, the later one winning.
TEST_F(KosyncTest, PagePositionsMoveTheHistoryAndTheHistoryAnswersWhenLater) {
  SignedIn();
  SeedComic("c1", {3, 2}, 100);
  View("c1");
  const std::string document = DigestOf(CbzUrl("c1")).digest;

  // With 3 + 2 pictures, page 4 is the first of episode 2, hence rank 0.
  ASSERT_EQ(client().Put(document, "4", 0.8).status, 200);
  Json entry = History("c1");
  EXPECT_EQ(entry["lastViewEpOrder"], 2);
  EXPECT_EQ(entry["lastViewPictureRank"], 0);
  EXPECT_EQ(LastRead("c1"), "4");
  Json got = Json::parse(client().Get(document).body);
  EXPECT_EQ(got["progress"], "4");
  EXPECT_EQ(got["device"], "reader-app");  // the app's own, not the history's copy of it

  // Read on: the interface stores the second picture of the first episode.
  EXPECT_EQ(Invoke("storeViewEp", R"({"comicId":"c1","epOrder":1,"epTitle":"Episode 1",)"
                                  R"("pictureRank":1})"),
            "");
  // The history is now the later of the two, so the answer is made from it: episode 1, rank 1 is
  // page 2 of 5, and 2 / 5 = 0.4. The device "tovaki" tells it from a position an app sent.
  got = Json::parse(client().Get(document).body);
  EXPECT_EQ(got["document"], document);
  EXPECT_EQ(got["progress"], "2");
  EXPECT_DOUBLE_EQ(got["percentage"].get<double>(), 0.4);
  EXPECT_EQ(got["device"], "tovaki");

  // A page past the end, or a position of another form, is kept but moves nothing.
  for (std::string progress : {"6", "0", "/body/p[1]"}) {
    SCOPED_TRACE(progress);
    ASSERT_EQ(client().Put(document, progress, 0.1).status, 200);
    // The PUT is later than the history entry, so the reader gets back exactly what it sent, even
    // where that names no page of this comic.
    EXPECT_EQ(Json::parse(client().Get(document).body)["progress"], progress);
    // Rank 1 is what storeViewEp left; page 4, stored earlier, had rank 0.
    EXPECT_EQ(History("c1")["lastViewPictureRank"], 1);
  }
  ASSERT_EQ(client().Put(document, 5, 1.0).status, 200);  // a number is a page too
  // Page 5 is the second picture of episode 2. The rank was 1 before as well, so the episode is
  // what proves the move.
  EXPECT_EQ(History("c1")["lastViewEpOrder"], 2);
  EXPECT_EQ(History("c1")["lastViewPictureRank"], 1);
}

// A download that gains an episode has a new CBZ and with it a new digest; the old one names
// nothing any more. A comic read on the app but never opened here enters the history.
TEST_F(KosyncTest, TheDigestFollowsADownloadThatChanges) {
  SignedIn();
  SeedComic("c1", {2}, 3000);
  const std::string first = DigestOf(CbzUrl("c1")).digest;
  // View is not called in this test, so the history entry read next can only come from this PUT.
  ASSERT_EQ(client().Put(first, "2", 1.0).status, 200);
  Json entry = History("c1");
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["lastViewEpOrder"], 1);
  EXPECT_EQ(entry["lastViewPictureRank"], 1);

  cc::ComicDownload comic;
  comic.id = "c1";
  comic.title = "T";
  cc::ComicDownloadEp added = Episode("c1", 2);
  // Repeats the order of SeedComic: the episode is added, its pictures stored, and the download
  // finished again before its new CBZ is fetched.
  ASSERT_TRUE(cc::AddDownload(app().comic_center(), comic, {added}));
  AddPictures("c1", added, 2, 3000);
  ASSERT_TRUE(cc::DownloadSuccess(app().comic_center(), "c1"));
  const std::string second = DigestOf(CbzUrl("c1")).digest;
  ASSERT_NE(second, first);

  // The archive now has 2 + 2 pages, so page 4 is episode 2, rank 1.
  ASSERT_EQ(client().Put(second, "4", 1.0).status, 200);
  EXPECT_EQ(History("c1")["lastViewEpOrder"], 2);
  EXPECT_EQ(History("c1")["lastViewPictureRank"], 1);
  // If the old digest still named the comic, page 1 would take the history back to episode 1. The
  // position itself is kept under that digest and can be read back.
  ASSERT_EQ(client().Put(first, "1", 1.0).status, 200);
  EXPECT_EQ(History("c1")["lastViewEpOrder"], 2);
  EXPECT_EQ(Json::parse(client().Get(first).body)["progress"], "1");
}

}  // namespace
}  // namespace tovaki::web_server
