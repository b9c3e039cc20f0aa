// Exports and imports of one finished comic (500 pictures of 200 KB of incompressible, JPEG-like
// bytes; the first argument asks for another count, e.g. 2000) beside the tools a person would
// use on the same files: zip -r -0 over the comic's folder (it stores the pictures and computes
// their CRC-32s, as our packages do), cp -r of it, and unzip of our package into an empty folder.
// Every operation runs in a child process of its own, ours over a fresh context on the same data
// folder; its peak memory is the growth of the child's resident size (VmHWM after, VmRSS before),
// the tools' their whole peak (getrusage). Figures and ratio lines go to standard error, the
// operations' own log lines nowhere.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "bench/seed_comic.h"
#include "platform/data/sql_record.h"
#include "platform/data/sqlite.h"
#include "tests/support/archive_tools.h"
#include "tovaki/app.h"
#include "tovaki/cbz.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/records.h"
#include "tovaki/import.h"
#include "tovaki/tvi.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPicturesPerEpisode = 50;
constexpr size_t kPictureBytes = 200'000;
constexpr char kComic[] = "bench";

// A finished download of `pictures` pictures of random bytes behind a JPEG mark, under `root`;
// returns the bytes written.
int64_t SeedComic(const std::string& root, int pictures) {
  return bench::SeedComic(
      root, kComic, pictures,
      [](int i) {
        const int order = i / kPicturesPerEpisode + 1;
        const int rank = i % kPicturesPerEpisode + 1;
        std::vector<uint8_t> content =
            tovaki::testing::RandomBytes(kPictureBytes, static_cast<uint32_t>(order * 1000 + rank));
        content[0] = 0xFF, content[1] = 0xD8, content[2] = 0xFF;
        return content;
      },
      "jpeg", 1200, 1700);
}

using bench::Figure;

// Runs `body` over a fresh context on `root` in a child process and reports its time and the
// growth of its resident size while it ran.
Figure RunOurs(const std::string& root, const std::function<std::string(tovaki::App&)>& body) {
  return bench::MeasureInChild([&](Figure& figure) {
    auto* app = new tovaki::App(root, bench::QuietAppOptions());
    bench::ResetPeakResidentSize();
    const int64_t before = bench::StatusKilobytes("VmRSS");
    const auto start = Clock::now();
    const std::string failure = body(*app);
    figure = {std::chrono::duration<double>(Clock::now() - start).count(),
              bench::StatusKilobytes("VmHWM") - before};
    return failure;
  });
}

std::string Failure(const tovaki::ExportOutcome& outcome) {
  return outcome.error ? outcome.text + ": " + outcome.error->message : "";
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::atoi(argv[1]) : 500;
  if (pictures <= 0) bench::Die("usage: export_bench [pictures]");
  platform::sql::SetStatementLog(platform::sql::StatementLog::kOff);
  bench::QuietLog();
  const std::string base =
      (fs::temp_directory_path() / fmt::format("tovaki_export_bench_{}", ::getpid())).string();
  const std::string root = base + "/data";
  const std::string out = base + "/out";
  const std::string empty_root = base + "/empty";
  fs::remove_all(base);
  fs::create_directories(out);
  const int64_t bytes = SeedComic(root, pictures);
  const std::string download = root + "/download";
  std::fprintf(bench::figures, "one finished comic: %d pictures, %.1f MB in %d episodes\n",
               pictures, bytes / 1e6, (pictures + kPicturesPerEpisode - 1) / kPicturesPerEpisode);

  const tovaki::ExportComicParams params{kComic, out, "ours"};
  const std::string package = out + "/package.zip";
  const std::string unpacked = out + "/unpacked";
  const std::vector<std::pair<std::string, std::function<Figure()>>> candidates = {
      {"exportComicDownload",
       [&] {
         return RunOurs(root, [&](tovaki::App& app) {
           return Failure(tovaki::exportComicDownload(app, params));
         });
       }},
      {"exportComicDownloadToCbzsZip",
       [&] {
         return RunOurs(root, [&](tovaki::App& app) -> std::string {
           auto result = tovaki::exportComicDownloadToCbzsZip(app, params);
           return result ? "" : result.error().message;
         });
       }},
      {"exportComicDownloadToTvi",
       [&] {
         return RunOurs(root, [&](tovaki::App& app) {
           return Failure(tovaki::exportComicDownloadToTvi(app, params));
         });
       }},
      {"importComicDownload (empty library)",
       [&] {
         return RunOurs(empty_root, [&](tovaki::App& app) -> std::string {
           auto result = tovaki::importComicDownload(app, package);
           return result ? "" : result.error().message;
         });
       }},
      {"zip -r -0",
       [&] {
         return bench::RunTool({"zip", "-q", "-r", "-0", out + "/z0.zip", kComic}, download);
       }},
      {"cp -r",
       [&] {
         return bench::RunTool({"cp", "-r", kComic, out + "/copy"}, download);
       }},
      {"unzip (empty folder)",
       [&] {
         return bench::RunTool({"unzip", "-q", package, "-d", unpacked}, out);
       }},
  };

  // The package that import and unzip read.
  RunOurs(root, [&](tovaki::App& app) {
    return Failure(tovaki::exportComicDownload(app, {kComic, out, "package"}));
  });

  const auto clear_outputs = [&] {
    for (const auto& entry : fs::directory_iterator(out)) {
      if (entry.path() != package) fs::remove_all(entry.path());
    }
    fs::remove_all(empty_root);
    fs::create_directories(empty_root);
    ::sync();
  };
  constexpr int kRounds = 3;
  bench::Rounds seconds;
  std::vector<Figure> best(candidates.size(), Figure{1e30, 0});
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double>& times = seconds.figures.emplace_back();
    for (size_t i = 0; i < candidates.size(); ++i) {
      clear_outputs();
      Figure figure = candidates[i].second();
      times.push_back(figure.seconds);
      best[i].seconds = std::min(best[i].seconds, figure.seconds);
      best[i].peak_kb = std::max(best[i].peak_kb, figure.peak_kb);
    }
  }
  clear_outputs();

  std::fprintf(bench::figures, "%-40s %9s %10s %12s\n", "operation (best of 3)", "seconds", "MB/s",
               "peak memory");
  for (size_t i = 0; i < candidates.size(); ++i) {
    const bool ours = i < 4;
    std::fprintf(bench::figures, "%-40s %9.3f %10.1f %9.1f MB%s\n", candidates[i].first.c_str(),
                 best[i].seconds, bytes / 1e6 / best[i].seconds, best[i].peak_kb / 1024.0,
                 ours ? " (growth)" : "");
  }
  // Each ratio is the median of its rounds' ratios: the tool's time over ours of the same round.
  bench::Ratio("export_zip_vs_zip0_speedup", seconds.Ratio(4, 0), "at least 1.5");
  bench::Ratio("export_zip_vs_cp", seconds.Ratio(5, 0), "at least 0.7");
  bench::Ratio("import_vs_unzip", seconds.Ratio(6, 3), "at least 0.7");
  int64_t peak = 0;
  for (size_t i = 0; i < 4; ++i) peak = std::max(peak, best[i].peak_kb);
  std::fprintf(bench::figures,
               "peak memory of our operations with %d pictures: %.1f MB (target under 64)\n",
               pictures, peak / 1024.0);
  fs::remove_all(base);
  return 0;
}
