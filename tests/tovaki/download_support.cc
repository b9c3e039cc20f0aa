/*
 * Builds the surroundings the download tests run in. One catalogue and one image server serve a
 * whole suite, while each test has its own scratch context, which SetUp connects to them with one
 * worker thread and a callback that records events. Publishing puts the pictures on the image
 * server first and the comic into the catalogue last. Tests act through FlatInvoke, start the
 * worker when they need it and learn its outcome by polling the library database.
 */
#include "tovaki/download_support.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/data/json.h"
#include "qiro/client.h"
#include "tests/support/test_images.h"
#include "tests/support/wait.h"
#include "tovaki/client.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/download_worker.h"
#include "tovaki/tovaki.h"

namespace tovaki::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

}  // namespace

std::vector<uint8_t> PictureBytes(int64_t order, int rank) {
  // The size encodes the place: order 3, rank 2 gives a PNG of 26 by 19. Heights repeat after 50
  // orders, so orders 1 and 51 give the same picture.
  const int width = 24 + rank;
  const int height = 16 + static_cast<int>(order % 50);
  switch (rank % 4) {
    case 1:
      return TestJpeg(width, height);
    case 2:
      return TestPng(width, height);
    case 3:
      return TestGif(width, height);
    default:
      return TestWebp(width, height);
  }
}

std::string PictureFormat(int rank) {
  // Indexed by rank % 4 and bound to the switch in PictureBytes: rank 4 is webp, rank 5 jpeg.
  // Change both together.
  static const char* const kFormats[] = {"webp", "jpeg", "png", "gif"};
  return kFormats[rank % 4];
}

void DownloadTest::SetUpTestSuite() {
  catalogue_ = new ComicCatalogue();
  images_ = new ImageServer();
}

void DownloadTest::TearDownTestSuite() {
  delete catalogue_;
  catalogue_ = nullptr;
  delete images_;
  images_ = nullptr;
}

void DownloadTest::SetUp() {
  app().worker().SetThreadCount(1);
  // Pictures are fetched from their own file server by the general client.
  app().transport().SetImageSwitchKey(0);
  app().transport().SetUseApiClientLoadImage(false);
  app().qiro().SetHttpClient(catalogue().NewClient());
  app().qiro().SetToken(catalogue().IssueToken());
  // The servers outlive a test, so requests recorded by an earlier one would spoil the counts.
  images().ClearRecord();
  catalogue().ClearRecord();

  // The callback captures this fixture, so TearDown must remove it before the fixture is
  // destroyed. The lock covers events that arrive while the test thread reads the list.
  app().events().SetEventSendFunction([this](const std::string& text) {
    auto event = json::parse(text);
    std::lock_guard lock(events_mutex_);
    events_.push_back({event["function"], event["content"]});
  });
}

void DownloadTest::TearDown() {
  app().worker().Stop();
  images().Release();
  app().events().SetEventSendFunction(nullptr);
  app().qiro().SetToken("");
}

void DownloadTest::Rebuild(AppOptions options) {
  // TearDown still needs the old context and SetUp reaches the new one through app(), which fixes
  // this order. Events recorded so far stay in the list.
  TearDown();
  scratch_.reset();
  scratch_.emplace(std::move(options));
  SetUp();
}

CatalogueComic DownloadTest::PublishComic(const std::string& id, int episodes, int pictures) {
  CatalogueComic comic = MakeCatalogueComic(id, episodes, pictures, images().url());
  Publish(comic);
  return comic;
}

void DownloadTest::Publish(const CatalogueComic& comic) {
  for (const auto& episode : comic.episodes) {
    int rank = 0;
    for (const auto& picture : episode.pictures) {
      // The rank starts again in each episode and is raised before use, so the first picture has
      // rank 1.
      images().Put(picture.path, PictureBytes(episode.order, ++rank));
    }
  }
  images().Put(comic.thumb_path, TestJpeg(60, 80));
  catalogue().Put(comic);
}

std::string DownloadTest::Invoke(const std::string& method, const std::string& params) {
  auto result = FlatInvoke(app(), method, params);
  // A failure is recorded but does not end the test; the caller goes on with "<error>".
  EXPECT_TRUE(result) << method << " " << params << ": " << result.error().message;
  return result.value_or("<error>");
}

void DownloadTest::StartWorker() { app().worker().downloadBackground(); }

bool DownloadTest::WaitUntil(const std::function<bool()>& done) {
  return testing::WaitUntil(done, std::chrono::minutes(1), std::chrono::milliseconds(5));
}

std::pair<std::string, std::string> DownloadTest::RunWorkerUntilOutcome(
    const std::string& comic_id) {
  ::testing::internal::CaptureStderr();
  StartWorker();
  std::string outcome = WaitForOutcome(comic_id);
  // Stopping comes before the captured text is fetched, so what the worker writes while it stops
  // is included.
  app().worker().Stop();
  return {std::move(outcome), ::testing::internal::GetCapturedStderr()};
}

std::string DownloadTest::WaitForOutcome(const std::string& comic_id) {
  std::string outcome = "timeout";
  WaitUntil([&] {
    // In SQL `||` joins texts, so finished 1 and failed 0 read as "10". Any other pair than "10"
    // and "01" keeps the wait going until it times out.
    std::string flags = One(fmt::format(
        "SELECT download_finished || download_failed FROM comic_downloads WHERE id = '{}'",
        comic_id));
    if (flags == "10") outcome = "finished";
    if (flags == "01") outcome = "failed";
    return outcome != "timeout";
  });
  return outcome;
}

std::vector<SentEvent> DownloadTest::Events() const {
  std::lock_guard lock(events_mutex_);
  return events_;
}

std::vector<comic_center::ComicDownload> DownloadTest::DownloadEvents() const {
  std::vector<comic_center::ComicDownload> records;
  // Events() hands out a copy, so the lock is not held while decoding. An event that cannot be
  // decoded fails the test and is skipped.
  for (const auto& event : Events()) {
    if (event.function != "DOWNLOAD") continue;
    auto record = platform::ParseJson<comic_center::ComicDownload>(event.content,
                                                                   platform::JsonMode::kInterface);
    EXPECT_TRUE(record) << event.content;
    if (record) records.push_back(std::move(*record));
  }
  return records;
}

void DownloadTest::ClearEvents() {
  std::lock_guard lock(events_mutex_);
  events_.clear();
}

std::string DownloadTest::DownloadFolderPath() { return app().folders().download; }

std::vector<uint8_t> DownloadTest::FileBytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector, not an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tovaki::testing
