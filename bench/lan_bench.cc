// Requests per second and 99th-percentile latency of the LAN reading server answering
// "/allDownloads.json" for a library of 1,000 finished downloads, measured by wrk (Debian's);
// the target is 1,000 requests per second.
//
// Usage: lan_bench [seconds per run, default 5] [connections, default 32]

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

#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/tovaki.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace cc = tovaki::comic_center;

constexpr int kComics = 1000;
constexpr double kTargetRequestsPerSecond = 1000;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "lan_bench: %s\n", message.c_str());
  std::exit(1);
}

struct Load {
  double requests_per_second = 0;
  double p99_ms = 0;
};

Load RunWrk(const std::string& url, int seconds, int connections, const fs::path& folder) {
  std::string output = (folder / "wrk.out").string();
  std::vector<std::string> args = {
      "wrk",       "-t4", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s",
      "--latency", url};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  if (posix_spawnp(&pid, "wrk", &actions, nullptr, argv.data(), environ) != 0) {
    Die("cannot start wrk");
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("wrk failed");
  }
  std::ifstream in(output);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::smatch match;
  Load load;
  if (std::regex_search(text, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    load.requests_per_second = std::atof(match[1].str().c_str());
  }
  if (std::regex_search(text, match, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) {
    double value = std::atof(match[1].str().c_str());
    load.p99_ms = match[2] == "us" ? value / 1000 : match[2] == "s" ? value * 1000 : value;
  }
  if (text.find("Non-2xx") != std::string::npos ||
      text.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "%s", text.c_str());
  }
  if (load.requests_per_second == 0) Die("wrk printed no rate:\n" + text);
  return load;
}

// A library of `kComics` finished downloads with one episode each, as the worker leaves them.
void FillLibrary(cc::Store& store) {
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
    if (!cc::CreateDownload(store, comic, {episode}) || !cc::DownloadSuccess(store, comic.id)) {
      Die("cannot fill the library");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 32;
  if (seconds < 1 || connections < 1) Die("usage: lan_bench [seconds] [connections]");

  std::string pattern = (fs::temp_directory_path() / "lan_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Die("cannot make a folder");
  fs::path folder = pattern;
  double best_rate = 0;
  double best_p99 = 1e30;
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
    for (int round = 0; round < 2; ++round) {
      Load load = RunWrk(url, seconds, connections, folder);
      best_rate = std::max(best_rate, load.requests_per_second);
      best_p99 = std::min(best_p99, load.p99_ms);
    }
    (void)tovaki::FlatInvoke(app, "stopWebServer", "");
  }
  std::fprintf(stderr, "/allDownloads.json: %d comics, %.0f KB, %d connections, %d s per run\n",
               kComics, body_size / 1024.0, connections, seconds);
  std::fprintf(stderr, "%-24s %12.0f requests/s   p99 %8.2f ms\n", "LAN server", best_rate,
               best_p99);
  std::printf("ratio lan_all_downloads_rps_vs_target %.3f\n", best_rate / kTargetRequestsPerSecond);
  fs::remove_all(folder);
  return 0;
}
