/*
 * Exercises the remote image cache from request to disk against a local fake image server.
 * Requests mostly enter through FlatInvoke as JSON text, and the outcome is read back from the
 * returned JSON, the files in the remote image folder and the remote_images rows of
 * comic_center.db. On a miss the picture passes through download, decoding, file write and row
 * insert, in that order; a hit is answered from the row and queues a timestamp update for a
 * background stamper. Tests that read updated_at after a hit must therefore flush the stamper
 * first. Failures are provoked by server faults, by SQLite triggers and by dropping the table,
 * while the limit on parallel downloads is tested both alone and through the whole path.
 */
#include "tovaki/image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base/result.h"
#include "qiro/settings.h"
#include "support/image_server.h"
#include "support/scratch_app.h"
#include "support/sqlite_file.h"
#include "support/test_images.h"
#include "support/wait.h"
#include "tovaki/client.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/download_worker.h"
#include "tovaki/tovaki.h"

namespace tovaki {
namespace {

namespace fs = std::filesystem;
using testing::ImageFault;
using testing::ImageServer;

// The .invalid top-level domain is reserved and never resolves, so a request to this host can
// succeed only when the transport routes it to the fake server.
constexpr char kImg1[] = "https://img1.qiro.invalid";

// Pastes both values in without JSON escaping, so they must hold no quotes or backslashes. The
// doubled braces come out single: "h" and "p" give {"fileServer":"h","path":"p"}.
std::string Params(std::string_view file_server, std::string_view path) {
  return fmt::format(R"({{"fileServer":"{}","path":"{}"}})", file_server, path);
}

// A file that cannot be opened reads as an empty vector rather than an error, so comparing with
// non-empty bytes also proves that the file exists.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names of the files in `folder`.
std::set<std::string> FolderNames(const std::string& folder) {
  // Directory iteration has no defined order; the set gives the names a stable one.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Every test gets a context of its own over a scratch data folder, an image server and the image
// settings the service client reaches it with: image hosts under the service domains go to the
// fake through alternative endpoint 2.
class ImageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = app().folders().remote_image;
    // The slot number here and the switch key on the next line must agree, or the service client
    // would go to an endpoint other than the fake.
    transport().ReplaceAlternativeEndpoint(2, server_.address());
    transport().SetSwitchKey(2);
    // Image switch key 1 stands for img1.qiro.invalid, the host of kImg1, so requests for kImg1
    // keep their own host name unless a test changes the key.
    transport().SetImageSwitchKey(1);
    transport().SetUseApiClientLoadImage(true);
  }

  // Drops the clients' idle connections so that the image server can stop at once.
  void TearDown() override { transport().changeProxyUrl(""); }

  App& app() { return scratch_.app(); }
  Transport& transport() { return app().transport(); }

  // Reads one picture's row as a single text; callers join several columns with ||. The values go
  // into the SQL unescaped, so a server or path with a single quote would break the query.
  std::string Row(const std::string& columns, std::string_view file_server, std::string_view path) {
    return file_.One(
        fmt::format("SELECT {} FROM remote_images WHERE file_server = '{}' AND "
                    "path = '{}'",
                    columns, file_server, path));
  }

  // Declaration order matters: file_ builds its path from scratch_, so scratch_ must be
  // constructed first. Members are destroyed in reverse, which stops the image server while the
  // app still exists; that is why TearDown drops idle connections beforehand.
  testing::ScratchApp scratch_;
  testing::SqliteFile file_{scratch_.databases() + "/comic_center.db"};
  std::string folder_;
  ImageServer server_;
};

TEST_F(ImageCacheTest, TheFileNameIsTheMd5OfTheKeyText) {
  EXPECT_EQ(RemoteImageKey(kImg1, "tobeimg/cover.jpg"),
            "https://img1.qiro.invalid$tobeimg/cover.jpg");
  // The digest is written out rather than computed, so a change to the key text, its dollar
  // separator or the hash shows up here.
  EXPECT_EQ(RemoteImageFileName(kImg1, "tobeimg/cover.jpg"), "d8c520b84b6d8bc2782220989e82e302");
  EXPECT_EQ(remotePath(app(), "d8c520b84b6d8bc2782220989e82e302"),
            folder_ + "/d8c520b84b6d8bc2782220989e82e302");
}

TEST_F(ImageCacheTest, AMissDownloadsDecodesStoresAndIndexesEachFormat) {
  struct Case {
    std::string path;
    std::vector<uint8_t> bytes;
    std::string format;
    int width;
    int height;
  };
  // The last path has non-ASCII characters and a space: it must reach the server as the same path
  // it was stored under, and the file name and row must be derived from that unescaped text.
  const Case cases[] = {
      {"tobeimg/a.jpg", testing::TestJpeg(64, 48), "jpeg", 64, 48},
      {"tobeimg/b.png", testing::TestPng(40, 30, testing::PngKind::kPalette), "png", 40, 30},
      {"tobeimg/c.gif", testing::TestGif(21, 13, testing::GifKind::kAnimated), "gif", 21, 13},
      {"tobeimg/d.webp", testing::TestWebp(33, 17, testing::WebpKind::kLossy), "webp", 33, 17},
      {"中文/e f.webp", testing::TestWebp(9, 7, testing::WebpKind::kAnimated), "webp", 9, 7},
  };
  for (const auto& c : cases) server_.Put(c.path, c.bytes);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = FlatInvoke(app(), "remoteImageData", Params(kImg1, c.path));
    ASSERT_TRUE(answer) << answer.error().message;
    const std::string name = RemoteImageFileName(kImg1, c.path);
    const std::string file = folder_ + "/" + name;
    // The whole JSON text is compared, so field order and the absence of spaces count too. The
    // first case must read
    // {"fileSize":N,"format":"jpeg","width":64,"height":48,"finalPath":"..."}, with N the byte
    // count of the JPEG.
    EXPECT_EQ(*answer, fmt::format(R"({{"fileSize":{},"format":"{}","width":{},"height":{},)"
                                   R"("finalPath":"{}"}})",
                                   c.bytes.size(), c.format, c.width, c.height, file));
    // The cache keeps the bytes exactly as served; decoding serves to check and measure the
    // picture, not to re-encode it.
    EXPECT_EQ(FileBytes(file), c.bytes);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits,
    // so the file must be readable and writable by its owner and nothing more.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The row stores the bare file name, while the answer above carries the full path. SQLite
    // renders the final IS NULL test as 1, which is the trailing 1 expected for a row not marked
    // deleted.
    EXPECT_EQ(Row("file_size || ' ' || format || ' ' || width || ' ' || height || ' ' || "
                  "local_path || ' ' || (deleted_at IS NULL)",
                  kImg1, c.path),
              fmt::format("{} {} {} {} {} 1", c.bytes.size(), c.format, c.width, c.height, name));
    EXPECT_EQ(server_.RequestCount(c.path), 1u);
    EXPECT_EQ(server_.RequestedHosts(c.path), std::vector<std::string>{"img1.qiro.invalid"});
  }
  EXPECT_EQ(file_.One("SELECT count(*) FROM remote_images"), "5");
  EXPECT_EQ(FolderNames(folder_).size(), 5u);
}

// A link planted at a cache file's name is replaced by the picture; its target, outside the data
// folder, is never written.
TEST_F(ImageCacheTest, AMissReplacesALinkAtTheFileNameAndLeavesItsTarget) {
  // Appending to the folder's name makes a sibling of the data folder, not a file inside it.
  const std::string outside = scratch_.data_folder() + "-outside";
  std::ofstream(outside) << "keep";
  const std::string file = folder_ + "/" + RemoteImageFileName(kImg1, "tobeimg/a.jpg");
  ASSERT_EQ(::symlink(outside.c_str(), file.c_str()), 0);
  const std::vector<uint8_t> picture = testing::TestJpeg(8, 8);
  server_.Put("tobeimg/a.jpg", picture);
  auto answer = FlatInvoke(app(), "remoteImageData", Params(kImg1, "tobeimg/a.jpg"));
  ASSERT_TRUE(answer) << answer.error().message;
  // Both checks are needed: reading the file follows links, so the right bytes alone would not
  // show that the link itself is gone.
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(FileBytes(file), picture);
  EXPECT_EQ(FileBytes(outside), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  // A single entry also shows that no temporary file was left beside the picture.
  EXPECT_EQ(FolderNames(folder_).size(), 1u);
  fs::remove(outside);
}

TEST_F(ImageCacheTest, AHitAnswersFromTheRowWithoutARequestAndIsStampedInTheBackground) {
  const auto jpeg = testing::TestJpeg(30, 20);
  server_.Put("p/1.jpg", jpeg);
  auto first = FlatInvoke(app(), "remoteImageData", Params(kImg1, "p/1.jpg"));
  ASSERT_TRUE(first) << first.error().message;
  // Kept to show later that the hit updated this same row instead of deleting and inserting it
  // again.
  const std::string id = Row("id", kImg1, "p/1.jpg");
  // Backdating makes the later stamp distinguishable from the time of the first save, which may be
  // only moments earlier.
  file_.Exec(
      "UPDATE remote_images SET created_at = '2020-01-01 00:00:00+00:00', "
      "updated_at = '2020-01-01 00:00:00+00:00'");

  // The picture changes at the server and the file disappears: a hit looks at neither.
  server_.Put("p/1.jpg", testing::TestPng(5, 5));
  fs::remove(folder_ + "/" + RemoteImageFileName(kImg1, "p/1.jpg"));
  auto second = FlatInvoke(app(), "remoteImageData", Params(kImg1, "p/1.jpg"));
  ASSERT_TRUE(second) << second.error().message;
  // The server now holds a 5x5 PNG, yet the answer must still describe the 30x20 JPEG recorded in
  // the row.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(server_.RequestCount("p/1.jpg"), 1u);

  // The stamp is written in the background; without waiting for it the row could still show the
  // 2020 time.
  app().cache_hit_stamper().Flush();
  // Times compare as text, which works because the year comes first. The two 1s mean that
  // updated_at moved past 2021 and that the stamp set created_at to the same value.
  EXPECT_EQ(Row("id || ' ' || (updated_at > '2021-01-01') || ' ' || (created_at = updated_at)",
                kImg1, "p/1.jpg"),
            id + " 1 1");
}

// A library that refuses writes (here a trigger, as a full disk would) costs the hits their
// stamps and nothing else: the answers keep coming, one line a minute tells why.
TEST_F(ImageCacheTest, StampsTheLibraryRefusesAreDroppedAndReportedOncePerMinute) {
  server_.Put("p/1.jpg", testing::TestJpeg(8, 8));
  ASSERT_TRUE(FlatInvoke(app(), "remoteImageData", Params(kImg1, "p/1.jpg")));
  // Empties the queue before the times are backdated, so that no pending stamp can overwrite them.
  app().cache_hit_stamper().Flush();
  constexpr char kOld[] = "2020-01-01 00:00:00+00:00";
  file_.Exec(fmt::format("UPDATE remote_images SET created_at = '{0}', updated_at = '{0}'", kOld));
  // Must come after the backdating, since the trigger would refuse that UPDATE as well.
  file_.Exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON remote_images "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");

  ::testing::internal::CaptureStderr();
  // Flushing after each hit makes three separate failed writes of one stamp each. The first logs
  // its count of 1; the other two fall within the same minute and must stay silent.
  for (int hit = 0; hit < 3; ++hit) {
    auto answer = FlatInvoke(app(), "remoteImageData", Params(kImg1, "p/1.jpg"));
    ASSERT_TRUE(answer) << answer.error().message;
    app().cache_hit_stamper().Flush();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "cache hit stamps dropped (1): database or disk is full\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // Searches from one character past the first match, so a second report with a different count
  // would be found too.
  EXPECT_EQ(log.find("cache hit stamps dropped", log.find(line) + 1), std::string::npos) << log;
  EXPECT_EQ(Row("updated_at", kImg1, "p/1.jpg"), kOld);

  file_.Exec("DROP TRIGGER refuse");
  // A refused write must not disable the stamper: once the trigger is gone the next hit is stamped
  // as usual.
  ASSERT_TRUE(FlatInvoke(app(), "remoteImageData", Params(kImg1, "p/1.jpg")));
  app().cache_hit_stamper().Flush();
  EXPECT_NE(Row("updated_at", kImg1, "p/1.jpg"), kOld);
}

TEST_F(ImageCacheTest, PreloadStoresAMissAndLeavesAHitUnstamped) {
  server_.Put("p/a.png", testing::TestPng(12, 8));
  server_.Put("p/b.png", testing::TestPng(8, 12));
  auto stored = FlatInvoke(app(), "remoteImagePreload", Params(kImg1, "p/a.png"));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, "");
  EXPECT_EQ(Row("format || ' ' || width || 'x' || height", kImg1, "p/a.png"), "png 12x8");
  EXPECT_TRUE(fs::exists(folder_ + "/" + RemoteImageFileName(kImg1, "p/a.png")));
  // This second picture is the control: its later hit through remoteImageData is stamped and shows
  // that the stamper ran.
  ASSERT_TRUE(FlatInvoke(app(), "remoteImagePreload", Params(kImg1, "p/b.png")));

  file_.Exec("UPDATE remote_images SET updated_at = '2020-01-01 00:00:00+00:00'");
  auto hit = FlatInvoke(app(), "remoteImagePreload", Params(kImg1, "p/a.png"));
  ASSERT_TRUE(hit) << hit.error().message;
  EXPECT_EQ(*hit, "");
  // A stamp the preload had queued would be written by now, with the one remoteImageData queues.
  ASSERT_TRUE(FlatInvoke(app(), "remoteImageData", Params(kImg1, "p/b.png")));
  app().cache_hit_stamper().Flush();
  EXPECT_EQ(Row("updated_at", kImg1, "p/a.png"), "2020-01-01 00:00:00+00:00");
  EXPECT_NE(Row("updated_at", kImg1, "p/b.png"), "2020-01-01 00:00:00+00:00");
  EXPECT_EQ(server_.RequestCount("p/a.png"), 1u);
}

TEST_F(ImageCacheTest, TwoRequestsForOneUncachedImageMakeOneDownload) {
  server_.Put("p/both.gif", testing::TestGif(16, 16));
  // The server keeps the answer back until Release, which leaves the first request in mid-download
  // for as long as the test needs.
  server_.Hold("p/both.gif");
  platform::Result<std::string> first, second;
  std::thread a([&] { first = FlatInvoke(app(), "remoteImageData", Params(kImg1, "p/both.gif")); });
  // Starting the second thread only now settles which request downloads and which one waits.
  ASSERT_TRUE(server_.WaitUntilHeld(1));
  // Written by the new thread while this one reads it, hence atomic; it stays 0 until that thread
  // has started.
  std::atomic<pid_t> second_thread = 0;
  std::thread b([&] {
    second_thread = gettid();
    second = FlatInvoke(app(), "remoteImageData", Params(kImg1, "p/both.gif"));
  });
  // The second request waits on the first one's lock rather than on the network: without the
  // lock it would be held at the server, in a poll.
  ASSERT_TRUE(testing::WaitUntilBlocked(second_thread, std::chrono::seconds(10)));
  EXPECT_EQ(server_.RequestCount("p/both.gif"), 1u);
  server_.Release();
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  // When the second request gets the lock it finds the row the first one saved and answers from
  // it, so the texts match and the request count stays at 1.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(server_.RequestCount("p/both.gif"), 1u);
  EXPECT_EQ(file_.One("SELECT count(*) FROM remote_images"), "1");
}

TEST_F(ImageCacheTest, TheImageSwitchKeyChoosesTheServerWhileNameAndRowKeepTheRequestedOne) {
  const std::string requested = "https://img4.qiro.invalid";
  struct Case {
    int64_t key;
    std::string host;  // the Host the fake must see
  };
  const Case cases[] = {
      {1, "img1.qiro.invalid"},
      {3, "img3.qiro.invalid"},
      {5, "img.qiro-alt.invalid"},
      {6, "img.qiro-second.invalid"},
      {0, "img4.qiro.invalid"},  // outside the table: the picture's
                                 // own server
      {7, "img4.qiro.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Each key gets a path of its own; a shared one would be a hit from the second case on and
    // would never reach the server.
    const std::string path = fmt::format("k/{}.png", c.key);
    // Only the expected host has a PNG; any other gets a JPEG.
    server_.Put(path, testing::TestJpeg(4, 4));
    // The served format identifies the host: a 6x3 PNG comes only from the expected one, while a
    // wrong host would yield the 4x4 JPEG.
    server_.PutForHost(c.host, path, testing::TestPng(6, 3));
    transport().SetImageSwitchKey(c.key);
    auto answer = FlatInvoke(app(), "remoteImageData", Params(requested, path));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(server_.RequestedHosts(path), std::vector<std::string>{c.host});
    const std::string name = RemoteImageFileName(requested, path);
    EXPECT_NE(answer->find(R"("format":"png","width":6,"height":3,"finalPath":")" + folder_ + "/" +
                           name + "\""),
              std::string::npos)
        << *answer;
    // The row is found under the requested img4 server even when, as with key 3, the bytes came
    // from img3.
    EXPECT_EQ(Row("local_path", requested, path), name);
  }
}

TEST_F(ImageCacheTest, TheGeneralClientFetchesTheFileServerAsGivenAndIsNeverRedirected) {
  transport().SetUseApiClientLoadImage(false);
  server_.Put("g/1.webp", testing::TestWebp(10, 10, testing::WebpKind::kLossless));
  // Key 0 names no replacement host, so this first fetch runs with redirection off; the second one
  // below turns it on and must still not be redirected.
  transport().SetImageSwitchKey(0);
  auto direct = FlatInvoke(app(), "remoteImageData", Params(server_.url(), "g/1.webp"));
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(server_.RequestedHosts("g/1.webp"), std::vector<std::string>{server_.address()});
  EXPECT_EQ(Row("format", server_.url(), "g/1.webp"), "webp");

  // An image host under the service's domains is looked up as it is, which fails here.
  transport().SetImageSwitchKey(1);
  auto redirected = FlatInvoke(app(), "remoteImageData", Params(kImg1, "g/1.webp"));
  ASSERT_FALSE(redirected);
  // A status error would mean that some server had answered; the failure must come before that,
  // and the unchanged request count below confirms it.
  EXPECT_NE(redirected.error().message, "code is not 200");
  EXPECT_EQ(server_.RequestCount("g/1.webp"), 1u);
}

TEST_F(ImageCacheTest, FailedDownloadsAreReturnedLoggedAndStoreNothing) {
  const auto jpeg = testing::TestJpeg(24, 24);
  struct Case {
    std::string path;
    ImageFault fault;
    std::vector<uint8_t> body;  // served when there is no fault
    std::string error;          // exact, or empty: a transport error
  };
  // The cases fail at different stages: the status check, format detection, the JPEG decoder and
  // the transfer itself. The cut body is the first 200 bytes of a real JPEG, enough to be
  // recognised as one but not to be complete, so the source picture must be longer than that.
  const Case cases[] = {
      {"f/missing.jpg", ImageFault::kNotFound, {}, "code is not 200"},
      {"f/broken.jpg", ImageFault::kServerError, {}, "code is not 200"},
      {"f/portal.jpg", ImageFault::kHtmlPage, {}, "image: unknown format"},
      {"f/cut.jpg", ImageFault::kNone, std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 200),
       "jpeg: data ends before the image does"},
      {"f/dropped.jpg", ImageFault::kDropConnection, jpeg, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_.Put(c.path, c.body);
    server_.SetFault(c.path, c.fault);
    // Both methods share the failing download, and the second call has to ask the server again,
    // which gives the count of 2 checked after the loop.
    for (const char* method : {"remoteImageData", "remoteImagePreload"}) {
      SCOPED_TRACE(method);
      ::testing::internal::CaptureStderr();
      auto answer = FlatInvoke(app(), method, Params(kImg1, c.path));
      const std::string log = ::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(answer);
      const std::string& error = answer.error().message;
      if (c.error.empty()) {
        EXPECT_FALSE(error.empty());
        // The transport's own text: the cut body never reaches the decoder.
        EXPECT_NE(error, "code is not 200");
        EXPECT_FALSE(error.starts_with("jpeg")) << error;
      } else {
        EXPECT_EQ(error, c.error);
      }
      EXPECT_NE(log.find(fmt::format("decode error : {}/static/{} {}\n", kImg1, c.path, error)),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(server_.RequestCount(c.path), 2u);
  }
  EXPECT_TRUE(FolderNames(folder_).empty());
  EXPECT_EQ(file_.One("SELECT count(*) FROM remote_images"), "0");

  // Nothing was remembered: once the server is well again the next request succeeds.
  server_.SetFault("f/missing.jpg", ImageFault::kNone);
  server_.Put("f/missing.jpg", jpeg);
  EXPECT_TRUE(FlatInvoke(app(), "remoteImageData", Params(kImg1, "f/missing.jpg")));
}

TEST_F(ImageCacheTest, AParameterThatIsNotJsonAsksForTheEmptyKey) {
  // Text that does not parse is not refused up front. The request still goes out without a path,
  // image switch key 1 supplies the host, and the caller sees only the server's status error.
  auto answer = FlatInvoke(app(), "remoteImageData", "not json");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "code is not 200");
  EXPECT_EQ(server_.RequestedHosts(""), std::vector<std::string>{"img1.qiro.invalid"});
}

TEST_F(ImageCacheTest, AFileWrittenBeforeAFailedSaveStaysAndIsWrittenAgainNextTime) {
  server_.Put("s/1.png", testing::TestPng(3, 3));
  file_.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON remote_images BEGIN SELECT RAISE(ABORT, 'disk "
      "full'); END");
  auto refused = FlatInvoke(app(), "remoteImageData", Params(kImg1, "s/1.png"));
  ASSERT_FALSE(refused);
  // The trigger's message reaches the caller unchanged.
  EXPECT_EQ(refused.error().message, "disk full");
  const std::string file = folder_ + "/" + RemoteImageFileName(kImg1, "s/1.png");
  EXPECT_TRUE(fs::exists(file));

  file_.Exec("DROP TRIGGER refuse");
  ASSERT_TRUE(FlatInvoke(app(), "remoteImageData", Params(kImg1, "s/1.png")));
  // A file without a row is no hit: the index alone decides, so the picture is downloaded a second
  // time and its file written again.
  EXPECT_EQ(server_.RequestCount("s/1.png"), 2u);
  EXPECT_EQ(Row("format", kImg1, "s/1.png"), "png");
}

// A broken index is thrown as FatalError instead of being returned in the Result like download
// failures, so callers that only test the Result do not catch it.
TEST_F(ImageCacheTest, AFailingIndexLookupIsFatalInsideTheCall) {
  file_.Exec("DROP TABLE remote_images");
  for (const char* method : {"remoteImageData", "remoteImagePreload"}) {
    SCOPED_TRACE(method);
    try {
      (void)FlatInvoke(app(), method, Params(kImg1, "x.jpg"));
      ADD_FAILURE() << "no fatal error";
    } catch (const platform::FatalError& error) {
      EXPECT_STREQ(error.what(), "no such table: remote_images");
    }
  }
  // The index is consulted before the network, so a failing lookup costs no request.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ImageCacheTest, TheCacheReadersForDownloadsAndExports) {
  const auto png = testing::TestPng(7, 5, testing::PngKind::kGrey16);
  server_.Put("r/1.png", png);

  // For a picture without a row this reader returns an error, while cachedImagePath returns an
  // empty optional.
  auto unindexed = decodeFromCache(app(), kImg1, "r/1.png");
  ASSERT_FALSE(unindexed);
  EXPECT_EQ(unindexed.error().message, "not found");
  EXPECT_EQ(cachedImagePath(app(), kImg1, "r/1.png"), std::nullopt);

  auto fetched = decodeFromUrl(app(), kImg1, "r/1.png");
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->bytes, png);
  EXPECT_EQ(fetched->info, (platform::ImageInfo{"png", 7, 5}));
  EXPECT_TRUE(FolderNames(folder_).empty());  // fetching alone stores nothing
  EXPECT_EQ(file_.One("SELECT count(*) FROM remote_images"), "0");

  // Downloads again, because decodeFromUrl left nothing behind to reuse. The result carries the
  // bare file name; cachedImagePath joins it to the folder.
  auto saved = decodeAndSaveImage(app(), kImg1, "r/1.png");
  ASSERT_TRUE(saved) << saved.error().message;
  const std::string file = folder_ + "/" + RemoteImageFileName(kImg1, "r/1.png");
  EXPECT_EQ(saved->local_path, RemoteImageFileName(kImg1, "r/1.png"));
  EXPECT_EQ(cachedImagePath(app(), kImg1, "r/1.png"), file);
  file_.Exec("UPDATE remote_images SET updated_at = '2020-01-01 00:00:00+00:00'");

  auto cached = decodeFromCache(app(), kImg1, "r/1.png");
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(cached->bytes, png);
  EXPECT_EQ(cached->info, (platform::ImageInfo{"png", 7, 5}));
  auto from_file = decodeFromFile(file);
  ASSERT_TRUE(from_file) << from_file.error().message;
  EXPECT_EQ(from_file->info, cached->info);

  // A file removed outside the program: the index still names it, the readers fail.
  fs::remove(file);
  // The two kinds of reader differ here: cachedImagePath and decodeFromCache need the file itself,
  // whereas remoteImageData trusts the row and still returns the path of the missing file.
  EXPECT_EQ(cachedImagePath(app(), kImg1, "r/1.png"), std::nullopt);
  auto gone = decodeFromCache(app(), kImg1, "r/1.png");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "open " + file + ": No such file or directory");
  auto answer = FlatInvoke(app(), "remoteImageData", Params(kImg1, "r/1.png"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_NE(answer->find(file), std::string::npos);

  app().cache_hit_stamper().Flush();
  EXPECT_EQ(server_.RequestCount("r/1.png"), 2u);  // decodeFromUrl and decodeAndSaveImage

  // Any file is decoded by its content, whatever its name.
  const std::string stray = folder_ + "/stray.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // decoded.
  std::ofstream(stray) << "<html></html>";
  auto not_image = decodeFromFile(stray);
  ASSERT_FALSE(not_image);
  EXPECT_EQ(not_image.error().message, "image: unknown format");
}

TEST(ImageFetchSlotTest, FiveAreTakenAtOnceAndTheNextCallersGetThemInOrderOfArrival) {
  ImageFetchSlots slots;
  // A slot is given back when its Slot object is destroyed, so removing an element from this
  // vector releases one.
  std::vector<ImageFetchSlots::Slot> taken;
  for (size_t i = 0; i < kImageFetchSlotCount; ++i) taken.push_back(slots.Take());
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiting;
  std::atomic<pid_t> tids[3] = {0, 0, 0};
  for (int caller = 0; caller < 3; ++caller) {
    // The caller number is captured by value because the loop changes it while the thread runs;
    // the rest is shared by reference.
    waiting.emplace_back([&, caller] {
      tids[caller] = gettid();
      // Declared before the lock and therefore destroyed after it: the number is recorded while
      // the slot is still held. With a single slot going round, the next caller cannot record
      // itself earlier, so the list shows the true order of service.
      auto slot = slots.Take();
      std::lock_guard lock(order_mutex);
      order.push_back(caller);
    });
    // Each caller is in line before the next one comes.
    EXPECT_TRUE(testing::WaitUntilBlocked(tids[caller]))
        << "caller " << caller << " is not waiting";
  }
  {
    std::lock_guard lock(order_mutex);
    EXPECT_TRUE(order.empty());
  }
  // One slot given back serves them all, one after the other, each holding it while it counts.
  taken.pop_back();
  for (auto& thread : waiting) thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// The general client has no whole-request limit, so that large pictures arrive on slow lines;
// pictures whose server accepts the request and never answers must still give their fetch slots
// back, or every later picture of the program would wait for ever.
TEST_F(ImageCacheTest, PicturesThatNeverArriveGiveTheirFetchSlotsBack) {
  transport().SetUseApiClientLoadImage(false);
  transport().SetImageSwitchKey(0);
  std::vector<std::future<platform::Result<std::string>>> answers;
  // Exactly as many pictures as there are slots, so that every slot is tied up by a server that
  // does not answer.
  for (size_t i = 0; i < kImageFetchSlotCount; ++i) {
    std::string path = fmt::format("never/{}.jpg", i);
    server_.Hold(path);
    // The async policy is essential: a deferred task would not start until get, and the wait for
    // held requests below would fail.
    answers.push_back(std::async(std::launch::async, [this, path] {
      return FlatInvoke(app(), "remoteImageData", Params(server_.url(), path));
    }));
  }
  ASSERT_TRUE(server_.WaitUntilHeld(kImageFetchSlotCount));
  // One deadline is shared by all the answers, not restarted for each: with a stall limit of 2
  // seconds, for example, they have 20 seconds together.
  const auto deadline = std::chrono::steady_clock::now() + 10 * qiro::settings::StallLimit();
  std::vector<bool> ended;
  for (auto& answer : answers) {
    // Recorded before Release, because after it a request could also end by being answered, which
    // would hide a missing stall limit.
    ended.push_back(answer.wait_until(deadline) == std::future_status::ready);
  }
  server_.Release();  // lets a client that waits for ever end the test all the same
  const std::string stalled = fmt::format("Timeout was reached: nothing received for {} seconds",
                                          qiro::settings::StallLimit().count());
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ended[i]);
    auto answer = answers[i].get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, stalled);
  }

  server_.Put("never/late.jpg", testing::TestJpeg(8, 8));
  // This download needs a free slot, so it would hang if the stalled pictures had kept theirs.
  auto late = FlatInvoke(app(), "remoteImageData", Params(server_.url(), "never/late.jpg"));
  EXPECT_TRUE(late) << late.error().message;
}

TEST_F(ImageCacheTest, AtMostFiveDownloadsAreInFlight) {
  // More pictures than slots, so that some callers have to queue.
  constexpr int kImages = 12;
  for (int i = 0; i < kImages; ++i)
    server_.Put(fmt::format("c/{}.jpg", i), testing::TestJpeg(8, 8));
  // Keeps each download open long enough for others to overlap it; instant answers might never put
  // the limit to the test.
  server_.SetDelay(std::chrono::milliseconds(100));
  std::vector<std::thread> callers;
  // Sized in advance so that each thread writes its own element without a lock and nothing is
  // reallocated under it.
  std::vector<platform::Result<std::string>> answers(kImages);
  for (int i = 0; i < kImages; ++i) {
    callers.emplace_back([&, i] {
      answers[i] = FlatInvoke(app(), "remoteImageData", Params(kImg1, fmt::format("c/{}.jpg", i)));
    });
  }
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kImages; ++i)
    EXPECT_TRUE(answers[i]) << i << ": " << answers[i].error().message;
  // The upper bound is the rule being tested. The lower bound is only 1 because how far the
  // downloads overlap depends on thread scheduling.
  EXPECT_LE(server_.MaxInFlight(), kImageFetchSlotCount);
  EXPECT_GE(server_.MaxInFlight(), 1u);
  EXPECT_EQ(server_.request_count(), static_cast<size_t>(kImages));
}

}  // namespace
}  // namespace tovaki
