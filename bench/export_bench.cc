// Exports and imports of one finished comic (500 pictures of 200 KB of incompressible, JPEG-like
// bytes; the first argument asks for another count, e.g. 2000) beside the tools a person would
// use on the same files: zip -r -1 and -6 over the comic's folder, cp -r of it, and unzip of our
// package into an empty folder. Every operation runs in a child process of its own, ours over a
// fresh context on the same data folder; its peak memory is the growth of the child's resident
// size (VmHWM after, VmRSS before), the tools' their whole peak (getrusage). Figures and ratio
// lines go to standard error, the operations' own log lines nowhere.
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

FILE* g_figures = stderr;

// Keeps standard error for the figures and drops the export and import log lines the operations
// write there.
void QuietLog() {
  g_figures = ::fdopen(::dup(2), "w");
  std::setvbuf(g_figures, nullptr, _IONBF, 0);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  ::close(null);
}

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(g_figures, "export_bench: %s\n", message.c_str());
  std::exit(1);
}

int64_t StatusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":"))
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

tovaki::AppOptions BenchOptions() {
  tovaki::AppOptions options;
  options.worker_start = tovaki::WorkerStart::kOnRequest;
  return options;
}

// Stores a finished download of `pictures` pictures in the library under `root` and writes its
// files; returns the bytes written.
int64_t SeedComic(const std::string& root, int pictures) {
  namespace cc = tovaki::comic_center;
  auto* app = new tovaki::App(root, BenchOptions());
  const std::string folder = root + "/download/" + kComic;
  fs::create_directories(folder);
  cc::ComicDownload comic;
  comic.id = kComic;
  comic.title = "Bench comic";
  comic.author = "Someone";
  comic.download_finished = true;
  comic.thumb_format = "jpeg";
  comic.thumb_local_path = std::string(kComic) + "/logo";
  std::vector<uint8_t> logo = tovaki::testing::RandomBytes(20'000, 1);
  logo[0] = 0xFF, logo[1] = 0xD8, logo[2] = 0xFF;
  comic.thumb_file_size = static_cast<int64_t>(logo.size());
  tovaki::testing::WriteFileBytes(folder + "/logo", logo);
  int64_t bytes = static_cast<int64_t>(logo.size());
  const int episodes = (pictures + kPicturesPerEpisode - 1) / kPicturesPerEpisode;
  comic.eps_count = episodes;
  std::vector<cc::ComicDownloadEp> eps;
  std::vector<cc::ComicDownloadPicture> rows;
  for (int order = 1; order <= episodes; ++order) {
    cc::ComicDownloadEp episode;
    episode.comic_id = kComic;
    episode.id = fmt::format("ep{}", order);
    episode.ep_order = order;
    episode.title = fmt::format("Episode {}", order);
    episode.fetched_pictures = true;
    episode.download_finished = true;
    fs::create_directories(fmt::format("{}/{}", folder, order));
    const int count = std::min(kPicturesPerEpisode, pictures - (order - 1) * kPicturesPerEpisode);
    episode.selected_picture_count = count;
    for (int rank = 1; rank <= count; ++rank) {
      cc::ComicDownloadPicture picture;
      picture.id = fmt::format("p{}-{}", order, rank);
      picture.comic_id = kComic;
      picture.ep_id = episode.id;
      picture.ep_order = order;
      picture.rank_in_ep = rank;
      picture.download_finished = true;
      picture.original_name = fmt::format("{}.jpg", rank);
      picture.path = fmt::format("{}/{}/{}", kComic, order, rank);
      picture.local_path = picture.path;
      picture.format = "jpeg";
      picture.width = 1200;
      picture.height = 1700;
      std::vector<uint8_t> content =
          tovaki::testing::RandomBytes(kPictureBytes, static_cast<uint32_t>(order * 1000 + rank));
      content[0] = 0xFF, content[1] = 0xD8, content[2] = 0xFF;
      picture.file_size = static_cast<int64_t>(content.size());
      tovaki::testing::WriteFileBytes(root + "/download/" + picture.local_path, content);
      bytes += picture.file_size;
      rows.push_back(picture);
    }
    eps.push_back(episode);
  }
  auto stored = cc::Transaction(
      app->comic_center(), [&](platform::sql::Connection& connection) -> platform::Result<void> {
        TRY(platform::sql::Insert(connection, comic));
        for (const auto& episode : eps) TRY(platform::sql::Insert(connection, episode));
        for (const auto& picture : rows) TRY(platform::sql::Insert(connection, picture));
        return {};
      });
  if (!stored) Die(stored.error().message);
  delete app;
  return bytes;
}

struct Figure {
  double seconds = 0;
  int64_t peak_kb = 0;  // ours: growth of the resident size; tools: their whole peak
};

// Runs `body` over a fresh context on `root` in a child process and reports its time and the
// growth of its resident size while it ran.
Figure RunOurs(const std::string& root, const std::function<std::string(tovaki::App&)>& body) {
  int report[2];
  if (::pipe(report) != 0) Die("pipe");
  const pid_t child = ::fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    ::close(report[0]);
    auto* app = new tovaki::App(root, BenchOptions());
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // resets the peak resident size
    }
    const int64_t before = StatusKilobytes("VmRSS");
    const auto start = Clock::now();
    const std::string failure = body(*app);
    Figure figure{std::chrono::duration<double>(Clock::now() - start).count(),
                  StatusKilobytes("VmHWM") - before};
    if (!failure.empty()) {
      std::fprintf(g_figures, "export_bench: %s\n", failure.c_str());
      _exit(1);
    }
    if (::write(report[1], &figure, sizeof figure) != sizeof figure) _exit(1);
    _exit(0);
  }
  ::close(report[1]);
  Figure figure;
  const bool read = ::read(report[0], &figure, sizeof figure) == sizeof figure;
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("an operation of ours failed");
  return figure;
}

// Runs `argv` in `folder` with its output dropped; its time and its peak resident size.
Figure RunTool(const std::string& folder, const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    if (::chdir(folder.c_str()) != 0) _exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  Figure figure{std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("failed: " + argv[0]);
  return figure;
}

std::string Failure(const tovaki::ExportOutcome& outcome) {
  return outcome.error ? outcome.text + ": " + outcome.error->message : "";
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::atoi(argv[1]) : 500;
  if (pictures <= 0) Die("usage: export_bench [pictures]");
  platform::sql::SetStatementLog(platform::sql::StatementLog::kOff);
  QuietLog();
  const std::string base =
      (fs::temp_directory_path() / fmt::format("tovaki_export_bench_{}", ::getpid())).string();
  const std::string root = base + "/data";
  const std::string out = base + "/out";
  const std::string empty_root = base + "/empty";
  fs::remove_all(base);
  fs::create_directories(out);
  const int64_t bytes = SeedComic(root, pictures);
  const std::string download = root + "/download";
  std::fprintf(g_figures, "one finished comic: %d pictures, %.1f MB in %d episodes\n", pictures,
               bytes / 1e6, (pictures + kPicturesPerEpisode - 1) / kPicturesPerEpisode);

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
      {"zip -r -1",
       [&] {
         return RunTool(download, {"zip", "-q", "-r", "-1", out + "/z1.zip", kComic});
       }},
      {"zip -r -6",
       [&] {
         return RunTool(download, {"zip", "-q", "-r", "-6", out + "/z6.zip", kComic});
       }},
      {"cp -r",
       [&] {
         return RunTool(download, {"cp", "-r", kComic, out + "/copy"});
       }},
      {"unzip (empty folder)",
       [&] {
         return RunTool(out, {"unzip", "-q", package, "-d", unpacked});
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
  std::vector<Figure> best(candidates.size(), Figure{1e30, 0});
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      clear_outputs();
      Figure figure = candidates[i].second();
      best[i].seconds = std::min(best[i].seconds, figure.seconds);
      best[i].peak_kb = std::max(best[i].peak_kb, figure.peak_kb);
    }
  }
  clear_outputs();

  std::fprintf(g_figures, "%-40s %9s %10s %12s\n", "operation (best of 3)", "seconds", "MB/s",
               "peak memory");
  for (size_t i = 0; i < candidates.size(); ++i) {
    const bool ours = i < 4;
    std::fprintf(g_figures, "%-40s %9.3f %10.1f %9.1f MB%s\n", candidates[i].first.c_str(),
                 best[i].seconds, bytes / 1e6 / best[i].seconds, best[i].peak_kb / 1024.0,
                 ours ? " (growth)" : "");
  }
  const double zip_export = best[0].seconds;
  std::fprintf(g_figures, "ratio export_zip_vs_zip6_speedup %.3f   (target at least 3)\n",
               best[5].seconds / zip_export);
  std::fprintf(g_figures, "ratio export_zip_vs_cp %.3f   (target at least 0.7)\n",
               best[6].seconds / zip_export);
  std::fprintf(g_figures, "ratio import_vs_unzip %.3f   (target at least 0.7)\n",
               best[7].seconds / best[3].seconds);
  int64_t peak = 0;
  for (size_t i = 0; i < 4; ++i) peak = std::max(peak, best[i].peak_kb);
  std::fprintf(g_figures,
               "peak memory of our operations with %d pictures: %.1f MB (target under 64)\n",
               pictures, peak / 1024.0);
  fs::remove_all(base);
  return 0;
}
