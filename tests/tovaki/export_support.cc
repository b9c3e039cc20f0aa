/*
 * Puts downloads straight into the library database and the download folder, calls the app by
 * method name and collects what it reports, so that tests can compare an export with the bytes it
 * began from. Seed writes the picture files first, then stores the records in one transaction, and
 * returns the same records and bytes. Call turns a result or an error into one text. The app's
 * event callback fills a list that EventContents and ClearEvents share with it under a mutex, and
 * the destructor unhooks the callback before that list goes. The other helpers read results back
 * through sorted listings, unzip and Python's zipfile.
 */
#include "tests/tovaki/export_support.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/data/sql_record.h"
#include "support/test_images.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/tovaki.h"

namespace tovaki::testing {

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

ExportTest::ExportTest() {
  // The app in scratch_ is already built by its member initializer. This opens its database file a
  // second time, so that tests can change records behind the app's back.
  library_.emplace(scratch_->databases() + "/comic_center.db");
  // An event {"function":"EXPORT","content":"x"} is kept as "EXPORT x". The lock allows events to
  // come from another thread than the one that reads them.
  app().events().SetEventSendFunction([this](const std::string& text) {
    auto json = nlohmann::json::parse(text);
    std::lock_guard lock(mutex_);
    events_.push_back(json["function"].get<std::string>() + " " +
                      json["content"].get<std::string>());
  });
}

// The callback uses mutex_ and events_, which are declared after scratch_ and so are destroyed
// before the app. Without this, a late event would touch members that are gone.
ExportTest::~ExportTest() { app().events().SetEventSendFunction({}); }

SeededComic ExportTest::Seed(const std::string& id, const std::vector<int>& pictures_per_episode,
                             bool finished) {
  SeededComic seeded;
  auto& comic = seeded.comic;
  comic.id = id;
  comic.title = "Comic " + id;
  // The angle brackets and the ampersand let a test see how the exports escape text in their JSON.
  comic.author = "Author <&>";
  comic.categories = R"(["a","b"])";
  comic.tags = R"(["t1"])";
  // The third argument is an offset of 3600 seconds: the instant 22:13:20 UTC has to come out of
  // the manifest as 23:13:20+01:00.
  comic.created_at = platform::Time::FromUnix(1700000000, 0, 3600);
  comic.updated_at = platform::Time::FromUnix(1700000100);
  comic.download_finished = finished;
  comic.download_finished_time = platform::Time::FromUnix(1700000200, 500000000);
  comic.custom_folder = "shelf";
  seeded.logo = TestJpeg(30, 40);
  comic.thumb_format = "jpeg";
  comic.thumb_file_size = static_cast<int64_t>(seeded.logo.size());
  comic.thumb_local_path = id + "/logo";
  comic.eps_count = static_cast<int32_t>(pictures_per_episode.size());
  std::string folder = DownloadFolder() + "/" + id;
  std::filesystem::create_directories(folder);
  WriteFileBytes(folder + "/logo", seeded.logo);
  // Episode orders count from 1 while the vectors count from 0: the entry at index 0 becomes
  // episode 1 with the id "c1-ep1" for the comic "c1".
  for (size_t e = 0; e < pictures_per_episode.size(); ++e) {
    int order = static_cast<int>(e) + 1;
    comic_center::ComicDownloadEp episode;
    episode.comic_id = id;
    episode.id = fmt::format("{}-ep{}", id, order);
    episode.ep_order = order;
    episode.title = fmt::format("Episode {}", order);
    episode.fetched_pictures = true;
    episode.download_finished = finished;
    std::filesystem::create_directories(fmt::format("{}/{}", folder, order));
    std::vector<comic_center::ComicDownloadPicture> pictures;
    for (int rank = 1; rank <= pictures_per_episode[e]; ++rank) {
      comic_center::ComicDownloadPicture picture;
      picture.id = fmt::format("{}-p{}-{}", id, order, rank);
      picture.comic_id = id;
      picture.ep_id = episode.id;
      picture.ep_order = order;
      picture.rank_in_ep = rank;
      // In an unfinished download only the odd ranks are finished: of four pictures, 1 and 3 have
      // a file, 2 and 4 just a record.
      picture.download_finished = finished || rank % 2 == 1;
      picture.original_name = fmt::format("{}.jpg", rank);
      picture.file_server = "https://img.test";
      picture.path = fmt::format("{}/{}/{}", id, order, rank);
      // Rank decides both the encoding and the width: 1 is a JPEG 21 wide, 2 a PNG 22 wide, 3 a
      // JPEG 23 wide. The widths let a test tell the pages of an export apart.
      auto bytes = rank % 2 == 1 ? TestJpeg(20 + rank, 30) : TestPng(20 + rank, 30);
      picture.format = rank % 2 == 1 ? "jpeg" : "png";
      picture.width = 20 + rank;
      picture.height = 30;
      picture.file_size = static_cast<int64_t>(bytes.size());
      // The path has no extension, so the recorded format is what tells an export the type of the
      // file.
      picture.local_path = fmt::format("{}/{}/{}", id, order, rank);
      if (picture.download_finished) {
        WriteFileBytes(DownloadFolder() + "/" + picture.local_path, bytes);
      }
      // The bytes are returned even for a picture whose file was not written; a key here does not
      // mean that the file exists.
      seeded.files[picture.local_path] = bytes;
      pictures.push_back(picture);
    }
    episode.selected_picture_count = static_cast<int32_t>(pictures.size());
    seeded.episodes.push_back(episode);
    // An episode without pictures adds an empty list, which keeps episodes and pictures in step
    // for the inserts below.
    seeded.pictures.push_back(pictures);
  }
  auto stored = comic_center::Transaction(
      app().comic_center(), [&](platform::sql::Connection& connection) -> platform::Result<void> {
        // TRY leaves the lambda at the first failed insert, and that error becomes the result of
        // the transaction.
        TRY(platform::sql::Insert(connection, comic));
        for (size_t e = 0; e < seeded.episodes.size(); ++e) {
          TRY(platform::sql::Insert(connection, seeded.episodes[e]));
          for (const auto& picture : seeded.pictures[e]) {
            TRY(platform::sql::Insert(connection, picture));
          }
        }
        return {};
      });
  // The streamed operand is evaluated only when the expectation fails, so error() is not called on
  // a success.
  EXPECT_TRUE(stored.has_value()) << stored.error().message;
  return seeded;
}

std::string ExportTest::Call(const std::string& method, const std::string& params) {
  auto result = FlatInvoke(app(), method, params);
  return result ? *result : "ERROR: " + result.error().message;
}

std::vector<std::string> ExportTest::EventContents() {
  // The list is copied under the lock, so the caller can compare it while more events arrive.
  std::lock_guard lock(mutex_);
  return events_;
}

void ExportTest::ClearEvents() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::vector<std::string> ExportTest::Listing(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overloads do not throw: a folder that does not exist ends the loop at once. An
  // empty list therefore does not tell a missing folder from an empty one.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Names sort by byte value, so digits come before capitals and capitals before small letters;
  // expected listings must be written in that order.
  std::sort(names.begin(), names.end());
  return names;
}

bool ExportTest::UnzipTestPasses(const std::string& path) {
  return RunTool({"unzip", "-tq", path}).exit_status == 0;
}

std::vector<std::string> ExportTest::PythonZipEntries(
    const std::string& path, const std::map<std::string, std::vector<uint8_t>>& expected) {
  TempFolder scratch;
  // Reading an entry also checks its CRC, so a damaged entry ends the script with an error. Each
  // further argument is split at its first "=", which means that an expected entry name must not
  // contain one.
  std::vector<std::string> argv = {"python3", "-c", R"(
import sys, zipfile, os
z = zipfile.ZipFile(sys.argv[1])
expected = dict(a.split("=", 1) for a in sys.argv[2:])
for info in z.infolist():
    data = z.read(info)
    if info.filename in expected:
        print(info.filename + "=" + ("OK" if open(expected[info.filename], "rb").read() == data else "DIFFERENT"))
    else:
        print(info.filename + "=" + str(len(data)))
)",
                                   path};
  int n = 0;
  // The expected bytes travel through files, because an argument cannot hold a zero byte. The
  // files are named e0, e1 and so on, since an entry name such as "pictures/0001_0001" would need
  // a folder.
  for (const auto& [name, bytes] : expected) {
    std::string file = scratch.Join(fmt::format("e{}", n++));
    WriteFileBytes(file, bytes);
    argv.push_back(name + "=" + file);
  }
  ToolRun run = RunTool(argv);
  if (run.exit_status != 0) {
    ADD_FAILURE() << run.output;
    return {};
  }
  std::vector<std::string> lines;
  size_t begin = 0;
  // A last line without a newline is still taken, and a final newline adds no empty line:
  // "a=OK\nb=3\n" gives two.
  while (begin < run.output.size()) {
    size_t end = run.output.find('\n', begin);
    if (end == std::string::npos) end = run.output.size();
    lines.push_back(run.output.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

std::string Params(const std::string& id, const std::string& dir, const std::string& name) {
  return nlohmann::json{{"comicId", id}, {"dir", dir}, {"name", name}}.dump();
}

void UnderFileSizeLimit(size_t bytes, const std::function<void()>& writes) {
  // By default this signal ends the process at the first write past the limit; when it is ignored,
  // the write fails with EFBIG instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so a process without privileges can
  // raise the soft one again.
  limit.rlim_cur = bytes;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // A gtest ASSERT that fails in here returns from the callback only, so the limit is still
  // restored.
  writes();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
}

}  // namespace tovaki::testing
