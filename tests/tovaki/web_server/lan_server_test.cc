/*
 * Drives the LAN reading server over real loopback connections and compares its raw HTTP answers
 * with what the library holds. The fixture fills a scratch app's store and download folder, starts
 * the server through FlatInvoke and keeps the port it was given; the tests then send requests to
 * that port and parse the replies. Expected JSON is built from rows read straight from the same
 * store, so a test can change the store and ask again. The last two tests need no library: one
 * wraps a throwing handler in a server of its own, the other calls the content sniffer directly.
 */
#include "tovaki/web_server/lan_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_app.h"
#include "support/test_images.h"
#include "support/wait.h"
#include "tests/support/raw_http.h"
#include "tests/tovaki/web_server/gunzip.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/tovaki.h"
#include "tovaki/web_server/content_sniff.h"
#include "tovaki/web_server/static_files.h"

namespace tovaki::web_server {
namespace {

namespace fs = std::filesystem;
namespace cc = comic_center;
using testing::RawGet;
using testing::Reply;

// A missing name fails the test without stopping it: the expectation is not fatal, and the empty
// string returned lets the rest of a case table still run.
std::string Embedded(std::string_view name) {
  auto file = FindStaticFile(name);
  EXPECT_TRUE(file.has_value()) << name;
  return file ? std::string(file->bytes) : std::string();
}

// Port 0 lets the system choose a free port, so tests running side by side do not collide. The
// real number is known only after the server has started.
AppOptions LoopbackOptions() {
  AppOptions options = testing::TestAppOptions();
  options.lan_server = {.host = "127.0.0.1", .port = 0};
  return options;
}

// Creates the missing parent folders first, since opening a stream does not. The stream is a
// temporary, so the file is flushed and closed when the statement ends, before a request can ask
// for it.
void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A library of one finished download (two episodes, two pictures on disk in the first) and one
// still running, served on a free loopback port.
class LanServerTest : public ::testing::Test {
 protected:
  // The library is complete before the server starts. A failed ASSERT here returns from SetUp, and
  // gtest then skips the test body, so no test runs on a half-built library.
  void SetUp() override {
    cc::Store& store = app().comic_center();
    cc::ComicDownload done;
    done.id = "done";
    done.title = "Finished";
    done.thumb_local_path = "done/logo";
    ASSERT_TRUE(
        cc::CreateDownload(store, done, {Episode("done", "e1", 1), Episode("done", "e2", 2)}));
    cc::ComicDownload running;
    running.id = "running";
    running.title = "Running";
    ASSERT_TRUE(cc::CreateDownload(store, running, {Episode("running", "r1", 1)}));
    ASSERT_TRUE(cc::FetchPictures(store, "done", "e1", {Picture("p1"), Picture("p2")}));
    // The rank serves as the file name: p1 lies at done/1/1 and p2 at done/1/2 below the download
    // folder. The path recorded in the store and the file on disk must agree, which is why both
    // come from the same string.
    for (auto [id, rank] : {std::pair{"p1", 1}, std::pair{"p2", 2}}) {
      std::string local = "done/1/" + std::to_string(rank);
      ASSERT_TRUE(
          cc::PictureSuccess(store, "done", "e1", id, int64_t(png_.size()), "png", 8, 8, local));
      WriteFile(download() / local, png_);
    }
    // "running" is left unfinished here, so the shelf starts with one comic, and a later test can
    // finish the other to see it appear.
    ASSERT_TRUE(cc::DownloadSuccess(store, "done"));
    WriteFile(fs::path(scratch_.data_folder()) / "secret.txt", "outside");
    // Link targets are read relative to the folder holding the link, so "../databases" leads from
    // the download folder to its sibling in the data folder. The download folder itself exists by
    // now because WriteFile made it for the pictures.
    fs::create_symlink("../databases", download() / "databases");
    fs::create_symlink("../secret.txt", download() / "escape");
    ASSERT_TRUE(FlatInvoke(app(), "startWebServer", ""));
    port_ = app().lan_server().port();
    ASSERT_NE(port_, 0);
  }

  static cc::ComicDownloadEp Episode(std::string comic, std::string id, int32_t order) {
    cc::ComicDownloadEp episode;
    episode.comic_id = std::move(comic);
    episode.id = std::move(id);
    episode.ep_order = order;
    episode.title = "Episode " + std::to_string(order);
    return episode;
  }
  // Ties each picture to episode e1 of "done"; e2 gets none, which gives the routes an episode
  // with an empty picture list.
  static cc::ComicDownloadPicture Picture(std::string id) {
    cc::ComicDownloadPicture picture;
    picture.id = std::move(id);
    picture.comic_id = "done";
    picture.ep_id = "e1";
    picture.ep_order = 1;
    return picture;
  }

  App& app() { return scratch_.app(); }
  fs::path download() const { return fs::path(scratch_.data_folder()) / "download"; }
  std::string ToJsonOf(const auto& value) { return platform::ToJson(value); }

  testing::ScratchApp scratch_{LoopbackOptions()};
  // Both pictures hold these same bytes, so this one string is the expected body for either file
  // and the source of the expected slice in the range test.
  std::string png_ = [] {
    auto bytes = testing::TestPng(8, 8);
    return std::string(bytes.begin(), bytes.end());
  }();
  // Stays 0 until SetUp has started the server; the server also reports 0 as its port once it is
  // stopped.
  int port_ = 0;
};

TEST_F(LanServerTest, EachRouteAnswersTheLibrary) {
  cc::Store& store = app().comic_center();
  auto done = cc::FindComicDownloadById(store, "done").value().value();
  auto episodes = cc::ListDownloadEpByComicId(store, "done").value();
  auto pictures = cc::ListDownloadPictureByEpId(store, "e1").value();
  const std::string json = "application/json; charset=utf-8";
  const std::string script = "application/x-javascript; charset=utf-8";
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
  };
  // Unknown ids still answer 200, with null, an empty list or a default episode depending on the
  // route, while unknown paths give 404. For the next chapter, order 1 gives episodes[1], whose
  // order is 2, and order 2 gives a default episode because nothing follows. A missing or
  // non-numeric order gives the first episode. The page and script names match without a query:
  // "/" is found but "/?x=1" is not.
  const std::vector<Case> cases = {
      {"/allDownloads.json", 200, "[" + ToJsonOf(done) + "]", json},
      {"/comic/done", 200, ToJsonOf(done), json},
      {"/comic/running", 200, ToJsonOf(cc::FindComicDownloadById(store, "running").value().value()),
       json},
      {"/comic/none", 200, "null", json},
      {"/comic/chapters/done", 200, ToJsonOf(episodes), json},
      {"/comic/chapters/none", 200, "[]", json},
      {"/chapter/info/e2", 200, ToJsonOf(episodes[1]), json},
      {"/chapter/info/none", 200, ToJsonOf(cc::ComicDownloadEp{}), json},
      {"/chapter/images/e1", 200, ToJsonOf(pictures), json},
      {"/chapter/images/e2", 200, "[]", json},
      {"/next/chapter/done/1", 200, ToJsonOf(episodes[1]), json},
      {"/next/chapter/done/2", 200, ToJsonOf(cc::ComicDownloadEp{}), json},
      {"/next/chapter/done", 200, ToJsonOf(episodes[0]), json},
      {"/next/chapter/done/one", 200, ToJsonOf(episodes[0]), json},
      {"/downloadResource/done/1/2", 200, png_, "image/png"},
      {"/", 200, Embedded("static/index.html"), "text/html; charset=utf-8"},
      {"/index.html", 200, Embedded("static/index.html"), "text/html; charset=utf-8"},
      {"/?x=1", 404, "", ""},
      {"/app.js?x=1", 404, "", ""},
      {"/app.js", 200, Embedded("static/app.js"), "text/javascript; charset=utf-8"},
      {"/favicon.ico", 200, Embedded("static/favicon.ico"), ""},
      {"/vue.js", 200, testing::Gunzip(Embedded("static/vue.global.js.gz")), script},
      {"/vue-router.js", 200, testing::Gunzip(Embedded("static/vue-router.global.js.gz")), script},
      {"/vue.global.js.gz", 200, Embedded("static/vue.global.js.gz"), "application/x-gzip"},
      {"/nothing.js", 404, "", ""},
      {"/comic", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply reply = RawGet(port_, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // An empty type in the table means the header is not compared, as for the icon and the 404
    // answers.
    if (!c.type.empty()) {
      EXPECT_EQ(reply.Header("Content-Type"), c.type);
    }
  }
}

// The shelf is kept between requests, so each kind of write must show in the next answer.
TEST_F(LanServerTest, TheShelfFollowsEveryWriteToTheDownloadsAndTheHistory) {
  cc::Store& store = app().comic_center();
  // Rebuilds the expected answer from the store on every call, keeping the finished comics in the
  // order AllDownloads returns them. Comics can be moved out because the full list is not read
  // again.
  auto shelf = [&] {
    std::vector<cc::ComicDownload> all = cc::AllDownloads(store, "", "").value(), finished;
    for (auto& comic : all) {
      if (comic.download_finished) finished.push_back(std::move(comic));
    }
    return finished.empty() ? std::string("[]") : ToJsonOf(finished);
  };
  auto view = [&](std::string id) {
    testing::WaitForClockToMove();  // a later instant than the last
    cc::ComicView entry;
    entry.id = std::move(id);
    return cc::ViewComicUpdateInfo(store, entry);
  };
  struct Step {
    std::string name;
    std::function<platform::Result<void>()> write;
  };
  // The steps build on one another and must stay in this order. Once "running" is finished the
  // shelf holds two comics, so reading one and then the other can change their order; the last
  // step deletes "done" and leaves one.
  const std::vector<Step> steps = {
      {"a download finishes", [&] { return cc::DownloadSuccess(store, "running"); }},
      {"the later one is read", [&] { return view("running"); }},
      {"the earlier one is read", [&] { return view("done"); }},
      {"a download moves", [&] { return cc::MoveDownloadComic(store, {"done"}, "shelf"); }},
      {"a download is deleted", [&] { return cc::TrueDelete(store, "done"); }},
  };
  // Asking before the first write makes the server build its shelf, so each later write is tested
  // against an answer already kept.
  std::string previous = RawGet(port_, "/allDownloads.json").body;
  EXPECT_EQ(previous, shelf());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.write());
    std::string body = RawGet(port_, "/allDownloads.json").body;
    EXPECT_EQ(body, shelf());
    // Without this, a step that changed nothing visible would pass even if the server had repeated
    // its old answer.
    EXPECT_NE(body, previous);
    previous = body;
  }
}

// What the server answers requests a browser would not send, each on a connection of its own; an
// error names a file by its path below the download folder, never by where that lies.
TEST_F(LanServerTest, AnswersStrictlyToOddRequests) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
    std::string allow;
  };
  // Ends the header block with its blank line, so a request's body has to be appended after it, as
  // in the POST case, where Content-Length 2 covers "{}".
  const std::string close = "Connection: close\r\n\r\n";
  // Lengths 3 and 4 contradict each other and give 400, while 3 sent twice is accepted as one
  // length. HTTP/1.0 does not require a Host header and closes after the answer by default, so
  // that case sends neither header.
  const std::vector<Case> cases = {
      {"a missing file", "GET /downloadResource/done/9/9 HTTP/1.1\r\nHost: x\r\n" + close, 404,
       "open done/9/9: No such file or directory", ""},
      {"a folder", "GET /downloadResource/done/1 HTTP/1.1\r\nHost: x\r\n" + close, 404,
       "open done/1: not a file", ""},
      {"the download folder", "GET /downloadResource/ HTTP/1.1\r\nHost: x\r\n" + close, 404,
       "open .: not a file", ""},
      {"POST", "POST /comic/done HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n" + close + "{}", 405,
       "", "GET, HEAD"},
      {"PUT", "PUT /downloadResource/x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + close, 405,
       "", "GET, HEAD"},
      {"DELETE", "DELETE / HTTP/1.1\r\nHost: x\r\n" + close, 405, "", "GET, HEAD"},
      {"OPTIONS", "OPTIONS /opds/ HTTP/1.1\r\nHost: x\r\n" + close, 405, "", "GET, HEAD"},
      {"no Host", "GET /comic/none HTTP/1.1\r\n" + close, 400, "no Host header", ""},
      {"no Host in HTTP/1.0", "GET /comic/none HTTP/1.0\r\n\r\n", 200, "null", ""},
      {"two lengths",
       "GET /comic/none HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n" + close +
           "abcd",
       400, "conflicting content lengths", ""},
      {"the same length twice",
       "GET /comic/none HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n" + close +
           "abc",
       200, "null", ""},
      {"/opds", "GET /opds?x=1 HTTP/1.1\r\nHost: x\r\n" + close, 301, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = testing::ParseReply(testing::RawExchange(port_, c.request));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.Header("Allow"), c.allow);
    EXPECT_EQ(reply.body.find(scratch_.data_folder()), std::string::npos);
  }
  // The redirect to the folder form keeps the query, which the table above does not check.
  EXPECT_EQ(RawGet(port_, "/opds?x=1").Header("Location"), "/opds/?x=1");
}

// A HEAD answer is its head alone, whatever the route's body (a text, a file, a stream, a stream
// of known length), so the next request on the connection is read as sent.
TEST_F(LanServerTest, HeadSendsNoBodyAndKeepsTheConnectionUsable) {
  for (std::string target : {"/vue.js", "/vue-router.js", "/", "/allDownloads.json",
                             "/downloadResource/done/1/1", "/opds/cbz/done", "/nothing.js"}) {
    SCOPED_TRACE(target);
    Reply get = RawGet(port_, target);
    std::string rest;
    // Both requests go out in one write. With to_head set, the parser takes no body despite the
    // announced length, and whatever follows the head lands in rest. A body sent by mistake would
    // therefore stand before the second status line and spoil the next parse.
    Reply head = testing::ParseReply(
        testing::RawExchange(port_, "HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\n" +
                                        "GET /comic/none HTTP/1.1\r\nHost: x\r\n" +
                                        "Connection: close\r\n\r\n"),
        &rest, /*to_head=*/true);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type"));
    // The length announced is the body's, also for a body streamed in chunks.
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
    // The next answer follows the head at once.
    Reply next = testing::ParseReply(rest);
    // On failure, prints the start of what followed the head, enough to tell a stray body from a
    // status line.
    EXPECT_EQ(next.status, 200) << rest.substr(0, 40);
    EXPECT_EQ(next.body, "null");
  }
}

TEST_F(LanServerTest, CleaningRedirectsToTheCleanedPath) {
  struct Case {
    std::string target;
    std::string location;
  };
  // Cleaning works on the decoded path, and the result is encoded again. In
  // "/x/%0d%0aSet-Cookie:%20a/../y" the ".." removes the segment before it, leaving "/x/y". In
  // "/%0d%0a/./" the line break survives cleaning and must return as %0D%0A, since a raw one would
  // end the Location header early.
  const std::vector<Case> cases = {
      {"/comic//done", "/comic/done"},
      {"/comic/./done?x=1", "/comic/done?x=1"},
      {"/a/../allDownloads.json", "/allDownloads.json"},
      {"/x/%0d%0aSet-Cookie:%20a/../y", "/x/y"},
      {"/%0d%0a/./", "/%0D%0A/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply reply = RawGet(port_, c.target);
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.Header("Location"), c.location);
    EXPECT_EQ(reply.head.find("Set-Cookie"), std::string::npos);
  }
}

TEST_F(LanServerTest, PicturesAnswerRanges) {
  // Range ends are inclusive: 1-4 asks for four bytes starting at the second, which is substr(1,
  // 4). The total after the slash is the size of the whole file, not of the part.
  Reply reply = RawGet(port_, "/downloadResource/done/1/1", "Range: bytes=1-4\r\n");
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.body, png_.substr(1, 4));
  EXPECT_EQ(reply.Header("Content-Range"), "bytes 1-4/" + std::to_string(png_.size()));
}

// However a path is written, nothing outside the download folder is sent: no database, no file
// beside it, nothing a symbolic link points to outside.
TEST_F(LanServerTest, ResourcesNeverLeaveTheDownloadFolder) {
  const std::vector<std::string> attacks = {
      "/downloadResource/../secret.txt",
      "/downloadResource/../databases/comic_center.db",
      "/downloadResource/%2e%2e/secret.txt",
      "/downloadResource/%2E%2E%2Fsecret.txt",
      "/downloadResource/..%2fsecret.txt",
      "/downloadResource/done/%2e%2e/%2e%2e/%2e%2e/secret.txt",
      "/downloadResource/%2fetc%2fpasswd",
      "/downloadResource//etc/passwd",
      "/downloadResource/secret.txt%00.png",
      "/downloadResource/escape",
      "/downloadResource/databases/comic_center.db",
      "/downloadResource/databases/properties.db",
      "/downloadResource/../../../../../../etc/passwd",
  };
  for (const std::string& attack : attacks) {
    SCOPED_TRACE(attack);
    // A redirect is followed once, as a browser would.
    Reply reply = RawGet(port_, attack);
    // Paths that cleaning changes answer 301 first, so the check has to look at the target. A
    // second redirect is not followed and would fail the status check below.
    if (reply.status == 301) reply = RawGet(port_, reply.Header("Location"));
    EXPECT_TRUE(reply.status == 404 || reply.status == 400) << reply.status;
    EXPECT_EQ(reply.body.find("outside\n"), std::string::npos);
    // An SQLite database file begins with this word, so finding it would mean a database was sent.
    EXPECT_EQ(reply.body.find("SQLite"), std::string::npos);
    EXPECT_EQ(reply.body.find("root:"), std::string::npos);
  }
}

TEST_F(LanServerTest, StartWhileRunningFailsAndKeepsServing) {
  auto again = FlatInvoke(app(), "startWebServer", "");
  ASSERT_FALSE(again);
  // The message names the port in use, not the 0 from the options.
  EXPECT_EQ(again.error().message,
            "listen 127.0.0.1:" + std::to_string(port_) + ": Address already in use");
  EXPECT_EQ(app().lan_server().port(), port_);
  EXPECT_EQ(*FlatInvoke(app(), "webServerPort", ""), std::to_string(port_));
  EXPECT_EQ(RawGet(port_, "/comic/none").body, "null");

  ASSERT_TRUE(FlatInvoke(app(), "stopWebServer", ""));
  EXPECT_EQ(app().lan_server().port(), 0);
  EXPECT_EQ(*FlatInvoke(app(), "webServerPort", ""), "0");
  EXPECT_EQ(RawGet(port_, "/comic/none").status, 0);    // refused
  ASSERT_TRUE(FlatInvoke(app(), "stopWebServer", ""));  // stopping a stopped server

  ASSERT_TRUE(FlatInvoke(app(), "startWebServer", ""));
  // Asks for the port again, because starting on port 0 may yield a different one and port_ still
  // holds the old number.
  EXPECT_EQ(RawGet(app().lan_server().port(), "/comic/none").body, "null");
}

// A handler that throws, or a body whose read throws, fails its own request alone: the server
// answers the next one as before.
TEST(GuardedHandlerTest, AnExceptionFailsOneRequestNotTheProgram) {
  // Listens with a handler of its own, so the wrapper is tested without an app or a store.
  auto server = platform::http::Server::Listen(
      "127.0.0.1", 0, GuardedHandler([](const platform::http::ServerRequest& request) {
        // The message contains a path, and the reply expected below is just "internal error": the
        // text of a failure must not reach the client.
        if (request.path == "/fatal") platform::Fatal("open /home/someone/secret: broken");
        // An int is not a std::exception, so catching that type alone would let this one through.
        if (request.path == "/other") throw 42;
        platform::http::ServerResponse response;
        if (request.path == "/stream") {
          // The first read delivers one byte and the second throws, so the failure comes when the
          // answer has already begun. The lambda is mutable because it remembers between reads
          // whether the byte was sent.
          response.body = platform::http::BodyStream(
              [sent = false](std::span<char> out) mutable -> platform::Result<size_t> {
                if (sent) throw std::runtime_error("the disk went away");
                sent = true;
                out[0] = 'x';
                return 1;
              });
        } else {
          response.body = std::string("fine");
        }
        return response;
      }));
  ASSERT_TRUE(server) << server.error().message;
  int port = (*server)->port();
  for (std::string target : {"/fatal", "/other"}) {
    SCOPED_TRACE(target);
    Reply reply = RawGet(port, target);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "internal error");
  }
  // The stream is cut: no last chunk follows the byte sent.
  std::string cut =
      testing::RawExchange(port, "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The 200 has already gone out and cannot be turned into a 500. Leaving out the closing
  // zero-length chunk is how the client can tell that the body is incomplete.
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 200")) << cut;
  EXPECT_FALSE(cut.ends_with("0\r\n\r\n")) << cut;
  EXPECT_EQ(RawGet(port, "/next").body, "fine");
}

TEST(ContentSniffTest, TypesByLeadingBytes) {
  struct Case {
    std::string head;
    std::string_view type;
  };
  // Heads with zero bytes inside are built with an explicit length, because a plain literal would
  // stop at the first zero: the icon's would be empty and would be taken for text. Leading blanks
  // do not hide the HTML doctype, empty input counts as plain text, and control bytes matching no
  // known signature give the general binary type.
  const std::vector<Case> cases = {
      {std::string("\x00\x00\x01\x00\x01\x00", 6), "image/x-icon"},
      {"\xff\xd8\xff\xe0rest", "image/jpeg"},
      {"\x89PNG\r\n\x1a\nrest", "image/png"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"  <!doctype html><html>", "text/html; charset=utf-8"},
      {"const app = {};\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(SniffContentType(c.head), c.type);
  }
}

}  // namespace
}  // namespace tovaki::web_server
