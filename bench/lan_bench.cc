// Requests per second and 99th-percentile latency of the LAN reading server answering
// "/allDownloads.json" for a library of 1,000 finished downloads, measured by wrk (Debian's);
// the target is 1,000 requests per second. Beside it, the catalogue's feed of the same downloads
// ("/opds/all", its first page of 50 entries); the target is half the shelf's rate.
//
// Usage: lan_bench [seconds per run, default 5] [connections, default 16]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "bench/wrk.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/tovaki.h"

namespace {

namespace fs = std::filesystem;
namespace cc = tovaki::comic_center;

// Fills a fresh App's store with finished downloads, starts its web server on loopback and loads
// one JSON listing with wrk. FillLibrary goes first, so the listing is complete before requests
// arrive. main keeps the best rate and latency of two rounds, then prints them and the rate's
// ratio to the target. The App lives in an inner block, so it is gone before its folder is
// removed.
constexpr int kComics = 1000;
constexpr double kTargetRequestsPerSecond = 1000;

// Never returning lets callers use a result straight after testing it for failure.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "lan_bench: %s\n", message.c_str());
  std::exit(1);
}

// A library of `kComics` finished downloads with one episode each, as the worker leaves them.
void FillLibrary(cc::Store& store) {
  // The index makes each id unique, from comic-0 to comic-999, and the episode and thumbnail names
  // derive from it.
  for (int i = 0; i < kComics; ++i) {
    cc::ComicDownload comic;
    comic.id = "comic-" + std::to_string(i);
    comic.title = "漫画 " + std::to_string(i) + " A Long Enough Title For A Real Shelf";
    comic.author = "作者";
    comic.categories = R"(["冒险","科幻"])";
    comic.tags = R"(["长篇","彩色"])";
    comic.description = "一段介绍。 A description of a few words.";
    comic.thumb_local_path = comic.id + "/logo";
    cc::ComicDownloadEp episode;
    episode.comic_id = comic.id;
    episode.id = comic.id + "-ep1";
    episode.ep_order = 1;
    episode.title = "第1话";
    // The comic is stored with its episode first; DownloadSuccess runs only if that worked, since
    // || stops at the first failure.
    if (!cc::CreateDownload(store, comic, {episode}) || !cc::DownloadSuccess(store, comic.id)) {
      Die("cannot fill the library");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  // wrk connects from one address: no more than the server takes from one.
  int connections = argc > 2 ? std::atoi(argv[2]) : 16;
  if (seconds < 1 || connections < 1) Die("usage: lan_bench [seconds] [connections]");

  std::string pattern = (fs::temp_directory_path() / "lan_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Die("cannot make a folder");
  fs::path folder = pattern;
  double best_rate = 0;
  double best_p99 = 1e30;
  double opds_rate = 0;
  bench::Rounds routes;  // the rates of "/opds/all" and "/allDownloads.json", round by round
  size_t body_size = 0;
  {
    tovaki::AppOptions options;
    options.worker_start = tovaki::WorkerStart::kOnRequest;
    options.lan_server = {.host = "127.0.0.1", .port = 0};
    tovaki::App app((folder / "data").string() + "/", options);
    FillLibrary(app.comic_center());
    if (auto started = tovaki::FlatInvoke(app, "startWebServer", ""); !started) {
      Die(started.error().message);
    }
    auto all = cc::AllDownloads(app.comic_center(), "", "");
    if (!all) Die(all.error().message);
    body_size = platform::ToJson(*all).size();
    std::string url =
        "http://127.0.0.1:" + std::to_string(app.lan_server().port()) + "/allDownloads.json";
    // The catalogue's first page of the same library beside it, the two taking turns.
    const std::string opds =
        "http://127.0.0.1:" + std::to_string(app.lan_server().port()) + "/opds/all";
    for (int round = 0; round < 3; ++round) {
      bench::Load load = bench::RunWrk(url, seconds, connections, folder);
      best_rate = std::max(best_rate, load.requests_per_second);
      best_p99 = std::min(best_p99, load.p99_ms);
      bench::Load feed = bench::RunWrk(opds, seconds, connections, folder);
      opds_rate = std::max(opds_rate, feed.requests_per_second);
      routes.figures.push_back({feed.requests_per_second, load.requests_per_second});
    }
    (void)tovaki::FlatInvoke(app, "stopWebServer", "");
  }
  std::fprintf(stderr, "/allDownloads.json: %d comics, %.0f KB, %d connections, %d s per run\n",
               kComics, body_size / 1024.0, connections, seconds);
  std::fprintf(stderr, "%-24s %12.0f requests/s   p99 %8.2f ms\n", "LAN server", best_rate,
               best_p99);
  bench::Rate("lan_all_downloads", best_rate,
              fmt::format("requests/s   (target at least {:.0f})", kTargetRequestsPerSecond));
  bench::Rate("lan_all_downloads_p99", best_p99, "ms");
  std::fprintf(stderr, "%-24s %12.0f requests/s\n", "/opds/all", opds_rate);
  bench::Ratio("opds_all_vs_all_downloads", routes.Ratio(0, 1), "at least 0.5");
  fs::remove_all(folder);
  return 0;
}
