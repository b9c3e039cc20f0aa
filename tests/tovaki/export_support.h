// What the export and import tests share: a context over a scratch data folder holding finished
// downloads written straight into the library and the download folder, the events it sends, and
// a checker of archives with Python's zipfile.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/archive_tools.h"
#include "support/scratch_app.h"
#include "support/sqlite_file.h"
#include "tovaki/database/comic_center/records.h"

namespace tovaki::testing {

// A download as the tests seed it: episodes by order, each with its pictures' bytes.
struct SeededComic {
  comic_center::ComicDownload comic;
  std::vector<comic_center::ComicDownloadEp> episodes;
  std::vector<std::vector<comic_center::ComicDownloadPicture>> pictures;  // per episode
  std::vector<uint8_t> logo;
  // Picture bytes by local path.
  std::map<std::string, std::vector<uint8_t>> files;
};

class ExportTest : public ::testing::Test {
 protected:
  ExportTest();
  ~ExportTest() override;

  App& app() { return scratch_->app(); }
  std::string DownloadFolder() const { return scratch_->data_folder() + "/download"; }

  // Stores a download `id` with episodes of `pictures_per_episode[i]` pictures (orders 1, 2, ...;
  // JPEG and PNG in turn), its files and a JPEG cover, finished when `finished`.
  SeededComic Seed(const std::string& id, const std::vector<int>& pictures_per_episode,
                   bool finished = true);

  // FlatInvoke's result text, or "ERROR: " and the message.
  std::string Call(const std::string& method, const std::string& params);

  std::vector<std::string> EventContents();
  void ClearEvents();

  std::string One(const std::string& query) const { return library_->One(query); }
  std::vector<std::string> Column(const std::string& query) const {
    return library_->Column(query);
  }

  // The names in `folder`, sorted, or the empty list.
  static std::vector<std::string> Listing(const std::string& folder);

  // `unzip -t` of `path` succeeds.
  static bool UnzipTestPasses(const std::string& path);
  // Python's zipfile on `path`: the entry names in order, then for each, "name=OK" when its bytes
  // equal `expected` (when given for it) or "name=<size>" otherwise. Empty on a failure to read.
  static std::vector<std::string> PythonZipEntries(
      const std::string& path, const std::map<std::string, std::vector<uint8_t>>& expected);

  TempFolder target_;
  std::optional<ScratchApp> scratch_{std::in_place};
  std::optional<SqliteFile> library_;

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

std::string Text(const std::vector<uint8_t>& bytes);

// The JSON parameters of a single-comic export: the comic `id` into the folder `dir` under
// `name` (empty: the name the export chooses).
std::string Params(const std::string& id, const std::string& dir, const std::string& name = "");

// Runs `writes` with the process's file size limit at `bytes` and SIGXFSZ ignored, so that a
// write past the limit fails with "File too large", and restores the limit afterwards. The limit
// holds for the whole process: only for tests that run in a process of their own, as ctest runs
// each.
void UnderFileSizeLimit(size_t bytes, const std::function<void()>& writes);

}  // namespace tovaki::testing
