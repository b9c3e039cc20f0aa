// The download worker fetching one comic of 10 episodes with 50 pictures each (JPEG pages of
// about 200 KB) over HTTPS from a local image server, with 1, 4 and 8 picture threads: pictures per
// second and MB/s from createDownload to the comic marked finished, every picture decoded in full
// and written. Beside it, curl --parallel --parallel-max 5 fetching the same 500 URLs to files
// (fetch only), and a single-threaded decode of those files for reference. Then the peak memory of
// the worker with 5,000 pictures queued in one episode.
//
// The fakes (comic catalogue and image server) run in a child process, so that the figures and
// the memory are the worker's. The worker's 3-second rest before each search for work is
// shortened to 10 ms through its options. Output on standard error.
//
// Usage: download_bench

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "platform/data/sqlite.h"
#include "platform/image/image.h"
#include "qiro/client.h"
#include "qiro/settings.h"
#include "tests/support/comic_catalogue.h"
#include "tests/support/image_server.h"
#include "tests/support/test_images.h"
#include "tovaki/app.h"
#include "tovaki/client.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/download_worker.h"
#include "tovaki/tovaki.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tovaki::testing::CatalogueComic;

constexpr int kEpisodes = 10;
constexpr int kPicturesPerEpisode = 50;
constexpr int kQueuedPictures = 5000;
constexpr int kPageWidth = 900;
constexpr int kPageHeight = 1300;
constexpr size_t kTargetJpegSize = 200 * 1024;

using bench::Die;

std::string PagePath(int order, int rank) { return fmt::format("pages/{}/{}.jpg", order, rank); }
std::string QueuedPath(int rank) { return fmt::format("queued/{}.jpg", rank); }

// A comic of the bench's pages; picture ids carry the comic id, paths are shared by all.
CatalogueComic PagesComic(const std::string& id, const std::string& file_server) {
  CatalogueComic comic{id, "Bench " + id, file_server, PagePath(1, 1), {}};
  for (int order = 1; order <= kEpisodes; ++order) {
    tovaki::testing::CatalogueEpisode episode{
        fmt::format("{}-{:02d}", id, order), fmt::format("第{}话", order), order, {}};
    for (int rank = 1; rank <= kPicturesPerEpisode; ++rank) {
      episode.pictures.push_back(
          {fmt::format("{}-{}-{}", id, order, rank), file_server, PagePath(order, rank)});
    }
    comic.episodes.push_back(std::move(episode));
  }
  return comic;
}

CatalogueComic QueuedComic(const std::string& file_server) {
  CatalogueComic comic{"queue", "Queue", file_server, QueuedPath(1), {}};
  tovaki::testing::CatalogueEpisode episode{"queue-01", "第1话", 1, {}};
  for (int rank = 1; rank <= kQueuedPictures; ++rank) {
    episode.pictures.push_back({fmt::format("queue-{}", rank), file_server, QueuedPath(rank)});
  }
  comic.episodes.push_back(std::move(episode));
  return comic;
}

// The quality at which the detailed page encodes closest to the target size.
int QualityForTargetSize(const platform::Image& page) {
  int low = 1, high = 100;
  while (low < high) {
    int middle = (low + high + 1) / 2;
    if (tovaki::testing::TestJpeg(page, tovaki::testing::JpegKind::kBaseline, middle).size() <
        kTargetJpegSize) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

// The child: serves the catalogue and the pictures until its parent closes `keep_alive`.
// The servers are left before _exit, so that their certificate folders are removed.
void ServeFakes(int report, int keep_alive) {
  tovaki::testing::ImageServer images;
  tovaki::testing::ComicCatalogue catalogue;
  const int quality = QualityForTargetSize(
      tovaki::testing::TestPicture(kPageWidth, kPageHeight, tovaki::testing::Texture::kDetailed));
  for (int rank = 1; rank <= kPicturesPerEpisode; ++rank) {
    auto page = tovaki::testing::TestPicture(kPageWidth + rank, kPageHeight,
                                             tovaki::testing::Texture::kDetailed);
    auto bytes = tovaki::testing::TestJpeg(page, tovaki::testing::JpegKind::kBaseline, quality);
    for (int order = 1; order <= kEpisodes; ++order) images.Put(PagePath(order, rank), bytes);
  }
  for (int rank = 1; rank <= kQueuedPictures; ++rank) {
    images.Put(QueuedPath(rank), tovaki::testing::TestJpeg(48 + rank % 16, 64));
  }
  for (const char* id : {"t1", "t4", "t8"}) catalogue.Put(PagesComic(id, images.url()));
  catalogue.Put(QueuedComic(images.url()));
  const std::string line = fmt::format("{} {} {} {}\n", catalogue.address(), images.url(),
                                       catalogue.IssueToken(), quality);
  if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
  ::close(report);
  char byte;
  while (::read(keep_alive, &byte, 1) > 0) {
  }
}

[[noreturn]] void RunFakes(int report, int keep_alive) {
  ServeFakes(report, keep_alive);
  _exit(0);
}

// Runs the worker on `comic` until it is finished; the seconds from the request to the end.
double Download(tovaki::App& app, const CatalogueComic& comic) {
  const auto start = Clock::now();
  if (auto created =
          tovaki::FlatInvoke(app, "createDownload", tovaki::testing::DownloadRequestOf(comic));
      !created) {
    Die("createDownload: " + created.error().message);
  }
  app.worker().downloadBackground();
  for (;;) {
    auto stored = tovaki::comic_center::FindComicDownloadById(app.comic_center(), comic.id);
    if (!stored || !*stored) Die("the download is gone");
    if ((*stored)->download_failed) Die("the download failed");
    if ((*stored)->download_finished) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  app.worker().Stop();
  return seconds;
}

int64_t FolderBytes(const std::string& folder) {
  int64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().filename() != "logo") total += entry.file_size();
  }
  return total;
}

void PrintRow(const std::string& name, int pictures, int64_t bytes, double seconds) {
  std::fprintf(bench::figures, "%-44s %7.2f s %9.1f pictures/s %8.1f MB/s\n", name.c_str(), seconds,
               pictures / seconds, bytes / seconds / 1e6);
}

// Pictures per second of the baselines.
struct BaselineRates {
  double curl = 0;    // fetching alone
  double decode = 0;  // decoding alone, one thread
};

// curl fetching the same URLs, five at a time, and a plain decode of what it fetched.
BaselineRates CurlBeside(const std::string& root, const std::string& image_url, int pictures) {
  const std::string curl_folder = root + "/curl";
  fs::create_directories(curl_folder);
  {
    std::ofstream config(root + "/curl.cfg");
    for (int order = 1; order <= kEpisodes; ++order) {
      for (int rank = 1; rank <= kPicturesPerEpisode; ++rank) {
        config << "url = \"" << image_url << "/static/" << PagePath(order, rank) << "\"\n"
               << "output = \"" << curl_folder << "/" << order << "-" << rank << "\"\n";
      }
    }
  }
  const std::string command = fmt::format(
      "curl --silent --show-error --fail --parallel --parallel-max 5 --cacert '{}' "
      "--config '{}'",
      qiro::settings::CaBundle(), root + "/curl.cfg");
  const auto curl_start = Clock::now();
  if (std::system(command.c_str()) != 0) Die("curl failed: " + command);
  const double curl_seconds = std::chrono::duration<double>(Clock::now() - curl_start).count();
  PrintRow("curl --parallel --parallel-max 5 (fetch only)", pictures, FolderBytes(curl_folder),
           curl_seconds);
  std::vector<std::vector<uint8_t>> fetched;
  for (const auto& entry : fs::directory_iterator(curl_folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    fetched.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto decode_start = Clock::now();
  for (const auto& bytes : fetched) {
    if (!platform::DecodeImage(bytes)) Die("a fetched picture does not decode");
  }
  const double decode_seconds = std::chrono::duration<double>(Clock::now() - decode_start).count();
  PrintRow("DecodeImage of those files, 1 thread", pictures, FolderBytes(curl_folder),
           decode_seconds);
  fs::remove_all(curl_folder);
  return {pictures / curl_seconds, pictures / decode_seconds};
}

}  // namespace

int main() {
  int report[2], keep_alive[2];
  if (::pipe(report) != 0 || ::pipe(keep_alive) != 0) Die("pipe");
  const pid_t child = ::fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    ::close(report[0]);
    ::close(keep_alive[1]);
    RunFakes(report[1], keep_alive[0]);
  }
  ::close(report[1]);
  ::close(keep_alive[0]);
  std::string line;
  for (char c; ::read(report[0], &c, 1) == 1 && c != '\n';) line.push_back(c);
  std::istringstream words(line);
  std::string catalogue_address, image_url, token;
  int quality = 0;
  if (!(words >> catalogue_address >> image_url >> token >> quality))
    Die("the fakes did not start");

  platform::sql::SetStatementLog(platform::sql::StatementLog::kOff);
  bench::QuietLog();
  const std::string root =
      (fs::temp_directory_path() / fmt::format("tovaki_download_bench_{}", ::getpid())).string();
  fs::remove_all(root);
  fs::create_directories(root);
  tovaki::AppOptions app_options;
  app_options.worker_start = tovaki::WorkerStart::kOnRequest;
  app_options.worker.idle_pause = std::chrono::milliseconds(10);
  // Never destroyed: the program ends with _exit.
  auto* app = new tovaki::App(root, app_options);
  app->transport().SetImageSwitchKey(0);
  app->transport().SetUseApiClientLoadImage(false);
  std::string_view base = qiro::settings::ApiBase();
  base.remove_prefix(base.find("://") + 3);
  const std::string service_host = fmt::format("{}:443", base.substr(0, base.find('/')));
  platform::http::ClientOptions options;
  options.whole_request_limit = qiro::settings::ServiceRequestLimit();
  options.extra_ca_file = std::string(qiro::settings::CaBundle());
  options.connect_rule = [&](std::string_view to) -> std::optional<std::string> {
    if (to == service_host) return catalogue_address;
    return std::nullopt;
  };
  auto service = platform::http::Client::Create(std::move(options));
  if (!service) Die(service.error().message);
  app->qiro().SetHttpClient(*service);
  app->qiro().SetToken(token);

  const int pictures = kEpisodes * kPicturesPerEpisode;
  std::fprintf(bench::figures,
               "one comic, %d episodes x %d pictures: %dx%d JPEG pages at quality %d, HTTPS on "
               "127.0.0.1, %u cores\n",
               kEpisodes, kPicturesPerEpisode, kPageWidth, kPageHeight, quality,
               std::thread::hardware_concurrency());
  int64_t page_bytes = 0;
  std::map<int, double> worker_rates;
  for (int threads : {1, 4, 8}) {
    app->worker().SetThreadCount(threads);
    const CatalogueComic comic = PagesComic(fmt::format("t{}", threads), image_url);
    const double seconds = Download(*app, comic);
    page_bytes = FolderBytes(root + "/download/" + comic.id);
    PrintRow(fmt::format("worker, {} thread{}", threads, threads == 1 ? "" : "s"), pictures,
             page_bytes, seconds);
    worker_rates[threads] = pictures / seconds;
    fs::remove_all(root + "/download/" + comic.id);
  }
  std::fprintf(bench::figures, "  (%.1f KB per picture on average)\n",
               page_bytes / 1024.0 / pictures);

  const BaselineRates baseline = CurlBeside(root, image_url, pictures);
  std::fprintf(bench::figures, "ratio worker_8_threads_vs_curl %.3f   (target at least 0.8)\n",
               worker_rates[8] / baseline.curl);
  // One picture thread decodes every picture whole: decoding alone bounds it.
  std::fprintf(bench::figures,
               "ratio worker_1_thread_vs_decoding_alone %.3f   (target at least 0.9)\n",
               worker_rates[1] / baseline.decode);
  std::fprintf(bench::figures, "ratio worker_1_thread_vs_curl %.3f   (for reference)\n",
               worker_rates[1] / baseline.curl);

  // Peak memory with 5,000 pictures waiting in one episode.
  app->worker().SetThreadCount(8);
  const int64_t rss_before = bench::StatusKilobytes("VmRSS");
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // resets the peak resident size
  }
  const double queue_seconds = Download(*app, QueuedComic(image_url));
  const int64_t peak = bench::StatusKilobytes("VmHWM");
  std::fprintf(bench::figures,
               "%d pictures queued, 8 threads: %.2f s; resident %.1f MB before, peak %.1f MB "
               "(+%.1f MB)\n",
               kQueuedPictures, queue_seconds, rss_before / 1024.0, peak / 1024.0,
               (peak - rss_before) / 1024.0);

  ::close(keep_alive[1]);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(root);
  _exit(0);
}
