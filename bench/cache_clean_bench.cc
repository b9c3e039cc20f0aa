// `autoClean` of 10,000 cached pictures, all last used two hours ago, beside `rm -rf` of a folder
// holding copies of the same files. Each side gets a fresh copy of the same set in every round;
// the sides take turns and each keeps its best round. The trim also queries and deletes the rows
// in batches of 10, takes the pictures' locks and compacts both databases. Run with standard
// output sent to /dev/null; figures go to standard error.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "platform/base/time.h"
#include "platform/data/sqlite.h"
#include "tests/support/test_images.h"
#include "tovaki/app.h"
#include "tovaki/cache_clean.h"
#include "tovaki/database/comic_center/remote_image.h"
#include "tovaki/image.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kPictures = 10'000;
constexpr int kRounds = 3;
constexpr char kServer[] = "https://img1.qiro.invalid";

std::string PicturePath(int i) { return fmt::format("tobeimg/{:05}.jpg", i); }

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The set as the image cache leaves it: each picture's file and its row.
void FillCache(tovaki::App& app, const std::vector<std::vector<uint8_t>>& pictures) {
  const platform::Time used = platform::Time::FromUnix(platform::Time::Now().UnixSeconds() - 7200);
  for (int i = 0; i < kPictures; ++i) {
    tovaki::comic_center::RemoteImage row;
    row.file_server = kServer;
    row.path = PicturePath(i);
    row.local_path = tovaki::RemoteImageFileName(kServer, row.path);
    row.file_size = static_cast<int64_t>(pictures[i % pictures.size()].size());
    row.format = "jpeg";
    row.width = 64;
    row.height = 96;
    row.created_at = used;
    row.updated_at = used;
    WriteFile(tovaki::remotePath(app, row.local_path), pictures[i % pictures.size()]);
    if (!tovaki::comic_center::SaveRemoteImage(app.comic_center(), row)) {
      std::fprintf(stderr, "cannot store row %d\n", i);
      std::exit(1);
    }
  }
}

// The same files under the same names in a folder of their own.
void FillFolder(const std::string& folder, const std::vector<std::vector<uint8_t>>& pictures) {
  fs::create_directories(folder);
  for (int i = 0; i < kPictures; ++i) {
    WriteFile(folder + "/" + tovaki::RemoteImageFileName(kServer, PicturePath(i)),
              pictures[i % pictures.size()]);
  }
}

void RunRm(const std::string& folder) {
  const char* argv[] = {"rm", "-rf", folder.c_str(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "rm", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot run rm\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "rm failed\n");
    std::exit(1);
  }
}

template <typename Fn>
double Seconds(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const fs::path root =
      fs::temp_directory_path() / ("cache_clean_bench_" + std::to_string(getpid()));
  fs::create_directories(root);
  platform::sql::SetStatementLog(platform::sql::StatementLog::kOff);
  std::vector<std::vector<uint8_t>> pictures;
  for (int i = 0; i < 16; ++i) pictures.push_back(tovaki::testing::TestJpeg(64 + i, 96));

  double best_trim = 1e9;
  double best_rm = 1e9;
  bench::Rounds seconds_by_round;  // autoClean, rm
  for (int round = 0; round < kRounds; ++round) {
    double trim_seconds = 0;
    {
      const std::string data = (root / fmt::format("app{}", round)).string();
      fs::create_directories(data);
      tovaki::AppOptions options;
      options.worker_start = tovaki::WorkerStart::kOnRequest;
      tovaki::App app(data, options);
      FillCache(app, pictures);
      const double seconds = Seconds([&] {
        if (auto trimmed = tovaki::autoClean(app, 3600); !trimmed) {
          std::fprintf(stderr, "autoClean failed: %s\n", trimmed.error().message.c_str());
          std::exit(1);
        }
      });
      if (!fs::is_empty(app.folders().remote_image)) {
        std::fprintf(stderr, "autoClean left files behind\n");
        std::exit(1);
      }
      trim_seconds = seconds;
      best_trim = std::min(best_trim, seconds);
    }
    const std::string folder = (root / fmt::format("rm{}", round)).string();
    FillFolder(folder, pictures);
    const double rm_seconds = Seconds([&] { RunRm(folder); });
    best_rm = std::min(best_rm, rm_seconds);
    seconds_by_round.figures.push_back({trim_seconds, rm_seconds});
  }
  fs::remove_all(root);

  std::fprintf(stderr, "%-44s %14.3f s\n", "autoClean of 10,000 pictures", best_trim);
  std::fprintf(stderr, "%-44s %14.3f s\n", "rm -rf of the same files", best_rm);
  bench::Ratio("autoclean_vs_rm", seconds_by_round.Ratio(1, 0), "at least 0.5");
  return 0;
}
