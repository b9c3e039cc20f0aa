// The real program importing a package over a comic it holds, killed with SIGKILL at the first
// file put in place and started again: the library and the download folder then come from one
// package and nothing of the import is left over.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "host_support.h"
#include "platform/archive/stream.h"
#include "platform/archive/zip_reader.h"
#include "platform/archive/zip_writer.h"

namespace tovaki_test {
namespace {

using nlohmann::json;

constexpr int kEpisodes = 3;
constexpr int kPicturesPerEpisode = 500;

// Every row of `query`, its columns joined by "|", read as an outside tool would.
std::vector<std::string> Rows(const std::filesystem::path& database, const std::string& query) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"<cannot open>"};
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    rows.push_back(sqlite3_errmsg(db));
  } else {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        if (i > 0) row += "|";
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The ep order of the first episode of generation `generation`: the two generations hold
// different episodes.
int FirstOrder(int generation) { return generation == 1 ? 1 : 1 + kEpisodes; }

// The bytes of picture (`order`, `rank`) in the package of generation `generation`: sizes differ
// from one generation to the other.
std::string PictureBytes(int generation, int order, int rank) {
  return std::string(static_cast<size_t>(100 + generation * 37 + (order * 7 + rank) % 50),
                     static_cast<char>('a' + (generation * 5 + order + rank) % 26));
}

// Writes the package of comic "k1", generation `generation`, to `path`.
void WritePackage(const std::filesystem::path& path, int generation) {
  json episodes = json::array();
  auto file = platform::FileSink::Create(path.string());
  ASSERT_TRUE(file);
  platform::ZipWriter zip(*file);
  for (int order = FirstOrder(generation); order < FirstOrder(generation) + kEpisodes; ++order) {
    json pictures = json::array();
    for (int rank = 1; rank <= kPicturesPerEpisode; ++rank) {
      const std::string name = fmt::format("pictures/{:04d}_{:04d}", order, rank);
      const std::string bytes = PictureBytes(generation, order, rank);
      auto entry = zip.Begin(name, platform::Compression::Deflate(1));
      ASSERT_TRUE(entry);
      ASSERT_TRUE((*entry)->Write(bytes));
      pictures.push_back({{"id", fmt::format("k1-{}-{}", order, rank)},
                          {"comicId", "k1"},
                          {"epId", fmt::format("k1-{}", order)},
                          {"epOrder", order},
                          {"rankInEp", rank},
                          {"downloadFinish", true},
                          {"fileSize", bytes.size()},
                          {"format", "jpeg"},
                          {"localPath", fmt::format("k1/{}/{}", order, rank)},
                          {"srcPath", name}});
    }
    episodes.push_back({{"comicId", "k1"},
                        {"id", fmt::format("k1-{}", order)},
                        {"epOrder", order},
                        {"title", fmt::format("episode {}", order)},
                        {"downloadFinish", true},
                        {"pictureList", pictures}});
  }
  const json manifest = {{"id", "k1"},
                         {"title", fmt::format("generation {}", generation)},
                         {"downloadFinished", true},
                         {"epList", episodes}};
  auto entry = zip.Begin("data.js", platform::Compression::Deflate(6));
  ASSERT_TRUE(entry);
  ASSERT_TRUE((*entry)->Write("data = " + manifest.dump()));
  ASSERT_TRUE(zip.Close());
  ASSERT_TRUE(file->Close());
}

class ImportHostTest : public ::testing::Test {
 protected:
  void Start() {
    host_ = std::make_unique<HostProcess>(installation_, std::map<std::string, std::string>{},
                                          "tovaki-testhost");
    ASSERT_TRUE(host_->WaitUntilServing()) << host_->Stdout() << host_->Stderr();
    auto client = platform::EngineClient::Connect(
        installation_.socket().string(), [this](platform::Frame event) {
          const std::string text(event.payload.begin(), event.payload.end());
          // The host is killed from here, at the first file of the new package said to be in
          // place (the old package's events may come late: its episodes have other orders).
          if (text.find("写入 : k1/" + std::to_string(FirstOrder(2)) + "/") != std::string::npos &&
              !killed_.exchange(true)) {
            ::kill(host_pid_.load(), SIGKILL);
          }
        });
    ASSERT_TRUE(client) << client.error().message;
    client_ = std::move(*client);
    host_pid_.store(host_->pid());
    ASSERT_TRUE(
        client_->Call("flatEvent", platform::EncodeMethodCall({"listen", platform::Value()})));
  }

  std::filesystem::path Library() const {
    return installation_.data() / "databases" / "comic_center.db";
  }

  Installation installation_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<platform::EngineClient> client_;
  std::atomic<pid_t> host_pid_{-1};
  std::atomic<bool> killed_{false};
};

TEST_F(ImportHostTest, AKillAtTheFirstWriteLeavesTheNewPackagesRowsAndFilesAfterTheRestart) {
  const std::filesystem::path old_package = installation_.bin() / "old.zip";
  const std::filesystem::path new_package = installation_.bin() / "new.zip";
  ASSERT_NO_FATAL_FAILURE(WritePackage(old_package, 1));
  ASSERT_NO_FATAL_FAILURE(WritePackage(new_package, 2));
  ASSERT_NO_FATAL_FAILURE(Start());
  CallReply first = Invoke(*client_, "importComicDownload", old_package.string());
  ASSERT_TRUE(first.ok) << first.text;

  CallReply second = Invoke(*client_, "importComicDownload", new_package.string());
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(host_->Wait(), -SIGKILL) << host_->Stderr();
  ASSERT_TRUE(killed_.load());
  client_.reset();
  // What a kill leaves in the scratch folder goes at the next start as well.
  std::ofstream(installation_.data() / "tmp" / "tmp.zip") << "left over";

  ASSERT_NO_FATAL_FAILURE(Start());
  const auto title = Rows(Library(), "SELECT title FROM comic_downloads WHERE id = 'k1'");
  ASSERT_EQ(title.size(), 1u);
  // "写入 : " follows the commit, which is on the disk by then: the new package is the library's.
  const int generation = 2;
  EXPECT_EQ(title[0], "generation 2");
  // Every picture row and every file are that package's.
  const auto download = installation_.data() / "download";
  const auto pictures = Rows(Library(),
                             "SELECT ep_order, rank_in_ep, file_size, local_path FROM "
                             "comic_download_pictures WHERE comic_id = 'k1' ORDER BY ep_order, "
                             "rank_in_ep");
  ASSERT_EQ(pictures.size(), size_t{kEpisodes * kPicturesPerEpisode});
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(download)) {
    if (entry.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, pictures.size());
  for (int order = FirstOrder(generation); order < FirstOrder(generation) + kEpisodes; ++order) {
    for (int rank = 1; rank <= kPicturesPerEpisode; ++rank) {
      const std::string bytes = PictureBytes(generation, order, rank);
      const auto& row = pictures[static_cast<size_t>(
          (order - FirstOrder(generation)) * kPicturesPerEpisode + rank - 1)];
      ASSERT_EQ(row, fmt::format("{}|{}|{}|k1/{}/{}", order, rank, bytes.size(), order, rank));
      const auto stored = FileBytes(download / fmt::format("k1/{}/{}", order, rank));
      ASSERT_EQ(std::string(stored.begin(), stored.end()), bytes) << row;
    }
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(download)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"k1"}) << "no staging folder is left";
  EXPECT_TRUE(std::filesystem::is_empty(installation_.data() / "tmp"));

  // The comic exports as the package it came from: every entry has its manifest's size.
  const auto out = installation_.bin() / "out";
  std::filesystem::create_directories(out);
  CallReply exported =
      Invoke(*client_, "exportComicDownload",
             json{{"comicId", "k1"}, {"dir", out.string()}, {"name", "again"}}.dump());
  ASSERT_TRUE(exported.ok) << exported.text;
  auto archive = platform::ZipReader::OpenFile(exported.text);
  ASSERT_TRUE(archive) << archive.error().message;
  size_t picture_entries = 0;
  for (const auto& entry : archive->entries()) {
    if (!entry.name.starts_with("pictures/")) continue;
    ++picture_entries;
    const int order = std::stoi(entry.name.substr(9, 4));
    const int rank = std::stoi(entry.name.substr(14, 4));
    EXPECT_EQ(entry.size, PictureBytes(generation, order, rank).size()) << entry.name;
  }
  EXPECT_EQ(picture_entries, pictures.size());
  client_.reset();
  EXPECT_EQ(host_->Stop(SIGTERM), 0) << host_->Stderr();
}

}  // namespace
}  // namespace tovaki_test
