// The real program downloading from the tests' comic catalogue and image server, killed with
// SIGKILL in the middle and started again.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "host_support.h"
#include "tests/support/comic_catalogue.h"
#include "tests/support/image_server.h"
#include "tests/support/test_images.h"
#include "tests/support/wait.h"

namespace tovaki_test {
namespace {

using nlohmann::json;
using tovaki::testing::CatalogueComic;
using tovaki::testing::WaitUntil;

// The first column of the first row of `query`, read as an outside tool would while the program
// writes; "<no row>" or the error text otherwise.
std::string One(const std::filesystem::path& database, const std::string& query) {
  sqlite3* db = nullptr;
  // SQLite hands back a handle even when opening fails, so it is closed on this path too.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "<cannot open>";
  }
  // The program may hold a lock while it writes. Waiting up to five seconds keeps a passing lock
  // from ending the step with an error, which would leave "<no row>" as the answer.
  sqlite3_busy_timeout(db, 5000);
  std::string value = "<no row>";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    value = sqlite3_errmsg(db);
  } else if (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(statement, 0);
    // The text belongs to the statement, so it is copied into the string before the statement is
    // finalized. An SQL NULL comes back as the word "NULL".
    value = text ? reinterpret_cast<const char*>(text) : "NULL";
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

// A file that cannot be opened gives an empty vector, so a missing picture shows up as a failed
// comparison with the served bytes.
std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the host against a local catalogue and image server, with one installation that outlives
// restarts. The tests steer the host through calls on the socket and judge the outcome from its
// database and files on disk.
class DownloadHostTest : public ::testing::Test {
 protected:
  // Can be called again on the same installation to model a restart; the earlier process must have
  // been stopped first, since the new one is spawned before the old object is replaced. The
  // assertions only leave this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Start() {
    host_ = std::make_unique<HostProcess>(installation_, std::map<std::string, std::string>{},
                                          "tovaki-testhost");
    ASSERT_TRUE(host_->WaitUntilServing()) << host_->Stdout() << host_->Stderr();
    auto client = platform::EngineClient::Connect(installation_.socket().string());
    ASSERT_TRUE(client) << client.error().message;
    client_ = std::move(*client);
  }

  // A refused call is recorded as a test failure but does not end the test; the caller then gets
  // the error text as the result.
  std::string Call(const std::string& method, const std::string& params) {
    CallReply reply = Invoke(*client_, method, params);
    EXPECT_TRUE(reply.ok) << method << " " << params << ": " << reply.text;
    return reply.text;
  }

  // A first start stores where the service and the pictures are, to be used from the second,
  // which logs in.
  void StartLoggedIn() {
    ASSERT_NO_FATAL_FAILURE(Start());
    Call("saveProperty", json{{"name", "switchAddress2"}, {"value", catalogue_.address()}}.dump());
    Call("setSwitchAddress", "2");
    Call("setImageSwitchAddress", "0");
    Call("setUseApiClientLoadImage", "false");
    Call("setUsername", "reader@qiro.invalid");
    Call("setPassword", "secret");
    // Exit status 0 shows that the host ended by itself on SIGTERM; death by the signal would give
    // -15.
    ASSERT_EQ(host_->Stop(SIGTERM), 0) << host_->Stderr();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Call("preLogin", ""), "true");
  }

  // A given title replaces only the comic's own; the episodes keep theirs.
  static std::string DownloadRequest(const CatalogueComic& comic, const std::string& title = "") {
    json request{{"comic",
                  {{"id", comic.id},
                   {"title", title.empty() ? comic.title : title},
                   {"thumbFileServer", comic.thumb_file_server},
                   {"thumbPath", comic.thumb_path}}},
                 {"epList", json::array()}};
    for (const auto& episode : comic.episodes) {
      request["epList"].push_back({{"comicId", comic.id},
                                   {"id", episode.id},
                                   {"epOrder", episode.order},
                                   {"title", episode.title}});
    }
    return request.dump();
  }

  // The flag comes back as text, "1" once finished. While the row is not there yet the answer is
  // "<no row>", which lets the tests poll this from the start.
  std::string Finished(const std::string& id) const {
    return One(Library(), "SELECT download_finished FROM comic_downloads WHERE id = '" + id + "'");
  }

  std::filesystem::path Library() const {
    return installation_.data() / "databases" / "comic_center.db";
  }

  // Declared before the process so that it is destroyed after it: the host is killed before its
  // folder is removed.
  Installation installation_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<platform::EngineClient> client_;
  tovaki::testing::ComicCatalogue catalogue_;
  tovaki::testing::ImageServer images_;
};

// Kills the host partway through 3 episodes of 30 pictures, restarts it and compares files,
// picture rows and counters with what was served. Any picture lost, damaged or counted twice
// across the restart would show in one of these.
TEST_F(DownloadHostTest, AKilledDownloadResumesAfterARestartAndEndsAsServed) {
  CatalogueComic comic = tovaki::testing::MakeCatalogueComic("c1", 3, 30, images_.url());
  std::map<std::string, std::vector<uint8_t>> served;
  for (const auto& episode : comic.episodes) {
    int rank = 0;
    for (const auto& picture : episode.pictures) {
      ++rank;
      auto bytes = tovaki::testing::TestJpeg(120 + rank, 160 + static_cast<int>(episode.order));
      // The dimensions depend on rank and episode, so pictures stored under each other's names
      // would differ: rank 1 of the episode with order 1 is made with 121 and 161. The copy for
      // `served` is taken before the bytes are moved away.
      served[fmt::format("c1/{}/{}", episode.order, rank)] = bytes;
      images_.Put(picture.path, std::move(bytes));
    }
  }
  images_.Put(comic.thumb_path, tovaki::testing::TestJpeg(60, 80));
  catalogue_.Put(comic);
  // The first picture fails for the whole first run.
  const std::string broken = comic.episodes[0].pictures[0].path;
  images_.SetFault(broken, tovaki::testing::ImageFault::kServerError);
  // Slows the first run, so that the poll below can catch it before the other pictures are done.
  images_.SetDelay(std::chrono::milliseconds(15));

  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  Call("saveDownloadThreadCount", "2");
  Call("createDownload", DownloadRequest(comic));
  // Waits for a state with both kinds of leftovers, one picture marked failed and at least ten
  // finished. Until the tables and rows exist, the query yields something other than "1" and the
  // wait goes on.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return One(Library(),
                   "SELECT (SELECT download_failed FROM comic_download_pictures WHERE id = "
                   "'c1-1-1') = 1 AND (SELECT count(*) FROM comic_download_pictures WHERE "
                   "download_finished) >= 10") == "1";
      },
      std::chrono::seconds(60)))
      << host_->Stderr();
  // A process ended by a signal is reported as the negated signal number, here -9.
  EXPECT_EQ(host_->Stop(SIGKILL), -SIGKILL);
  const std::string finished_at_kill =
      One(Library(), "SELECT count(*) FROM comic_download_pictures WHERE download_finished");
  // With all 90 finished there would be nothing left to resume and the rest of the test would
  // prove nothing.
  EXPECT_NE(finished_at_kill, "90");

  images_.SetFault(broken, tovaki::testing::ImageFault::kNone);
  images_.SetDelay(std::chrono::milliseconds(0));
  // No second createDownload follows: the new process has to find the unfinished work in what the
  // killed one left on disk.
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Call("preLogin", ""), "true");
  ASSERT_TRUE(WaitUntil([&] { return Finished("c1") == "1"; }, std::chrono::seconds(60)))
      << host_->Stderr();

  const auto download = installation_.data() / "download";
  for (const auto& [relative, bytes] : served) {
    SCOPED_TRACE(relative);
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole pictures.
    EXPECT_TRUE(FileBytes(download / relative) == bytes);
    // In SQL `||` joins texts: finished 1 and failed 0 give "10", so a picture of 2000 bytes reads
    // "10|2000".
    EXPECT_EQ(One(Library(), fmt::format("SELECT download_finished || download_failed || '|' || "
                                         "file_size FROM comic_download_pictures WHERE "
                                         "local_path = '{}'",
                                         relative)),
              fmt::format("10|{}", bytes.size()));
  }
  EXPECT_EQ(One(Library(),
                "SELECT download_picture_count || '|' || selected_picture_count || '|' || "
                "download_ep_count || '|' || download_failed FROM comic_downloads"),
            "90|90|3|0");
  // Counts the episodes that are unfinished or whose stored counter disagrees with their finished
  // picture rows; 0 means that the counters survived the kill.
  EXPECT_EQ(One(Library(),
                "SELECT count(*) FROM comic_download_eps e WHERE download_picture_count != "
                "(SELECT count(*) FROM comic_download_pictures p WHERE p.ep_id = e.id AND "
                "p.download_finished) OR NOT download_finished"),
            "0");
  EXPECT_TRUE(FileBytes(download / "c1/logo") == tovaki::testing::TestJpeg(60, 80));
  // Each run writes to an error file of its own, so this line comes from the restarted process.
  EXPECT_NE(host_->Stderr().find("后台线程启动\n"), std::string::npos);
  EXPECT_EQ(host_->Stop(SIGTERM), 0) << host_->Stderr();
}

// Downloads 500 pictures while one connection subscribes to the events and never reads them. The
// download and the calls of another client must go on, and the silent connection must finally be
// dropped.
TEST_F(DownloadHostTest, AListenerThatNeverReadsHoldsUpNeitherTheDownloadNorTheCalls) {
  CatalogueComic comic = tovaki::testing::MakeCatalogueComic("c2", 5, 100, images_.url());
  for (const auto& episode : comic.episodes) {
    for (const auto& picture : episode.pictures) {
      images_.Put(picture.path, tovaki::testing::TestJpeg(16, 16));
    }
  }
  images_.Put(comic.thumb_path, tovaki::testing::TestJpeg(60, 80));
  catalogue_.Put(comic);
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());

  // A listener that reads nothing, not even the answer to its listen.
  const int listener = ConnectRaw(installation_.socket());
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(WriteRaw(listener, platform::EncodeFrame(platform::Frame{
                                     platform::FrameKind::kMessage, 1, "flatEvent",
                                     platform::EncodeMethodCall({"listen", platform::Value()})})));
  // The ordinary client gets its answer although the listener has left its own unread.
  ASSERT_EQ(CallChannel(*client_, "method", {"dataLocal", platform::Value()}).status,
            platform::EnvelopeStatus::kSuccess);

  Call("saveDownloadThreadCount", "4");
  // A long title makes each event large enough that the events fill the socket's buffer.
  Call("createDownload", DownloadRequest(comic, std::string(4000, 't')));
  EXPECT_TRUE(WaitUntil([&] { return Finished("c2") == "1"; }, std::chrono::seconds(60)))
      << host_->Stderr();
  EXPECT_EQ(One(Library(), "SELECT download_picture_count FROM comic_downloads WHERE id = 'c2'"),
            "500");
  EXPECT_EQ(Call("downloadRunning", ""), "true");

  // The listener is let go once its socket has taken nothing for a while: the host closes its end,
  // which the listener sees without reading.
  pollfd watched{.fd = listener, .events = POLLRDHUP, .revents = 0};
  // A timeout of 30 seconds would make poll return 0 instead of 1.
  EXPECT_EQ(poll(&watched, 1, 30000), 1) << "the listener is still connected";
  // poll also reports errors and hang-ups nobody asked for, so the count alone does not show that
  // the host closed its end.
  EXPECT_NE(watched.revents & POLLRDHUP, 0);
  close(listener);
  EXPECT_EQ(Call("downloadRunning", ""), "true");
  EXPECT_EQ(host_->Stop(SIGTERM), 0) << host_->Stderr();
}

}  // namespace
}  // namespace tovaki_test
