// The LAN reading server's memory under a burst of shrunk pages: 64 readers at once ask for the
// one 4000x6000 JPEG page of a comic at 64 different widths ("/opds/pse/<id>/0?width=N"). Prints
// the peak growth of the process's resident size over its size before the burst (from
// /proc/self/status; the target is at most 300 MB), the growth left 5 seconds after the burst
// (at most 50 MB) and how many readers were told to come back later (503).
//
// Usage: shrink_burst_bench [readers, default 64]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "tests/support/test_images.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/tovaki.h"
#include "tovaki/web_server/lan_server.h"

namespace {

namespace fs = std::filesystem;
namespace cc = tovaki::comic_center;

constexpr int kWidth = 4000;
constexpr int kHeight = 6000;
const std::string kComicId = "burst";

// One finished download of one episode whose one picture is a big scan.
void FillLibrary(cc::Store& store, const fs::path& download) {
  auto bytes = tovaki::testing::TestJpeg(
      tovaki::testing::TestPicture(kWidth, kHeight, tovaki::testing::Texture::kDetailed));
  cc::ComicDownload comic;
  comic.id = kComicId;
  comic.title = "Burst";
  cc::ComicDownloadEp episode;
  episode.comic_id = kComicId;
  episode.id = "burst-ep1";
  episode.ep_order = 1;
  cc::ComicDownloadPicture picture;
  picture.id = "burst-p1";
  picture.comic_id = kComicId;
  picture.ep_id = episode.id;
  picture.ep_order = 1;
  const std::string local = kComicId + "/1/1";
  fs::create_directories((download / local).parent_path());
  std::ofstream(download / local, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!cc::CreateDownload(store, comic, {episode}) ||
      !cc::FetchPictures(store, kComicId, episode.id, {picture}) ||
      !cc::PictureSuccess(store, kComicId, episode.id, picture.id, int64_t(bytes.size()), "jpeg",
                          kWidth, kHeight, local) ||
      !cc::EpSuccess(store, kComicId, episode.id) || !cc::DownloadSuccess(store, kComicId)) {
    bench::Die("cannot fill the library");
  }
}

// The status of one GET of `target` from the loopback address 127.0.0.<host>, its body read and
// dropped as it arrives; 0 on failure.
int Fetch(int port, const std::string& target, int host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + uint32_t(host) - 1);
  ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char block[64 * 1024];
  std::string head;
  ssize_t n;
  while ((n = ::recv(fd, block, sizeof block, 0)) > 0) {
    if (head.size() < 12) head.append(block, size_t(std::min<ssize_t>(n, 12)));
  }
  ::close(fd);
  return head.size() >= 12 ? std::atoi(head.c_str() + 9) : 0;
}

double Megabytes(int64_t kilobytes) { return double(kilobytes) / 1024; }

}  // namespace

int main(int argc, char** argv) {
  const int readers = argc > 1 ? std::atoi(argv[1]) : 64;
  if (readers < 1) bench::Die("usage: shrink_burst_bench [readers]");
  std::string pattern = (fs::temp_directory_path() / "shrink_burst_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) bench::Die("cannot make a folder");
  const fs::path folder = pattern;
  bench::QuietLog();
  double peak_growth = 0, growth_after = 0;
  int busy = 0, failed = 0;
  {
    tovaki::AppOptions options;
    options.worker_start = tovaki::WorkerStart::kOnRequest;
    options.lan_server = {.host = "127.0.0.1", .port = 0};
    tovaki::App app((folder / "data").string() + "/", options);
    FillLibrary(app.comic_center(), app.folders().download);
    if (auto started = tovaki::FlatInvoke(app, "startWebServer", ""); !started) {
      bench::Die(started.error().message);
    }
    const int port = app.lan_server().port();
    // Widths from 50 to 3,830 pixels: every reader's differs, and most need a decode of their own.
    std::vector<std::string> targets;
    for (int i = 0; i < readers; ++i) {
      targets.push_back("/opds/pse/" + kComicId + "/0?width=" + std::to_string(50 + 60 * i));
    }
    const int64_t start = bench::StatusKilobytes("VmRSS");
    bench::ResetPeakResidentSize();
    std::atomic<bool> go = false;
    std::vector<int> statuses(size_t(readers), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        // As many addresses as the server's limit per address asks for: readers on many devices.
        int host = 1 + i / int(tovaki::web_server::LanServer::kConnectionsPerAddress);
        statuses[size_t(i)] = Fetch(port, targets[size_t(i)], host);
      });
    }
    const auto burst_start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread& thread : threads) thread.join();
    const double burst_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - burst_start).count();
    peak_growth = Megabytes(bench::StatusKilobytes("VmHWM") - start);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    growth_after = Megabytes(bench::StatusKilobytes("VmRSS") - start);
    for (int status : statuses) {
      busy += status == 503;
      failed += status != 200 && status != 503;
    }
    std::fprintf(bench::figures,
                 "%d readers, one %dx%d JPEG page: %.1f s for the burst, resident %.0f MB "
                 "before, %d answered 503, %d failed\n",
                 readers, kWidth, kHeight, burst_seconds, Megabytes(start), busy, failed);
    (void)tovaki::FlatInvoke(app, "stopWebServer", "");
  }
  fs::remove_all(folder);
  if (failed > 0) bench::Die("some pages failed");
  bench::Rate("shrink_burst_peak_resident_growth", peak_growth, "MB (target at most 300)");
  bench::Rate("shrink_burst_resident_growth_after_5s", growth_after, "MB (target at most 50)");
  bench::Rate("shrink_burst_busy_answers", busy, "of " + std::to_string(readers));
  return 0;
}
