// What the download tests share: a context of its own per test over a scratch data folder, a comic
// catalogue service and an image server serving real pictures, the events the native side sends,
// and the download worker stopped until a test starts it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch_app.h"
#include "support/sqlite_file.h"
#include "tests/support/comic_catalogue.h"
#include "tests/support/image_server.h"
#include "tovaki/database/comic_center/records.h"

namespace tovaki::testing {

// One event as the interface receives it.
struct SentEvent {
  std::string function;
  std::string content;
};

// The picture bytes the image server serves for the `rank`-th picture (from 1) of episode `order`:
// JPEG, PNG, GIF and WebP in turn, each of its own size, so that a picture stored in the wrong
// place shows. Deterministic.
std::vector<uint8_t> PictureBytes(int64_t order, int rank);
// The format name the decoders give PictureBytes(order, rank).
std::string PictureFormat(int rank);

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static ComicCatalogue& catalogue() { return *catalogue_; }
  static ImageServer& images() { return *images_; }

  // A catalogue comic (MakeCatalogueComic on the image server) whose pictures and cover the image
  // server serves (PictureBytes; the cover is a 60x80 JPEG); also put into the catalogue.
  CatalogueComic PublishComic(const std::string& id, int episodes, int pictures);
  // Serves every picture and the cover of `comic` and puts it into the catalogue.
  void Publish(const CatalogueComic& comic);

  App& app() { return scratch_->app(); }

  // Replaces the test's context by one built with `options` over a fresh data folder, set up as
  // SetUp sets up the first.
  void Rebuild(AppOptions options);

  // FlatInvoke that must succeed; its result text.
  std::string Invoke(const std::string& method, const std::string& params);

  // Starts the download worker with a short idle pause.
  void StartWorker();
  // Waits (up to a minute, a guard against hanging rather than a measurement) until `done` holds;
  // false when it never did.
  static bool WaitUntil(const std::function<bool()>& done);
  // Waits until the download `comic_id` is finished or failed; returns "finished", "failed" or
  // "timeout".
  std::string WaitForOutcome(const std::string& comic_id);
  // Starts the worker, waits for the outcome of `comic_id` as WaitForOutcome does and stops the
  // worker; returns the outcome and what the program wrote to standard error meanwhile.
  std::pair<std::string, std::string> RunWorkerUntilOutcome(const std::string& comic_id);

  // The first column of the first row of `query` on the library database.
  std::string One(const std::string& query) const { return library_.One(query); }
  std::vector<std::string> Column(const std::string& query) const { return library_.Column(query); }

  std::vector<SentEvent> Events() const;
  // The "DOWNLOAD" events, decoded.
  std::vector<comic_center::ComicDownload> DownloadEvents() const;
  void ClearEvents();

  // The download folder of the context and a file's bytes.
  std::string DownloadFolderPath();
  static std::vector<uint8_t> FileBytes(const std::string& path);

  std::optional<ScratchApp> scratch_{std::in_place};
  SqliteFile library_{scratch_->databases() + "/comic_center.db"};

 private:
  static inline ComicCatalogue* catalogue_ = nullptr;
  static inline ImageServer* images_ = nullptr;
  mutable std::mutex events_mutex_;
  std::vector<SentEvent> events_;
};

}  // namespace tovaki::testing
