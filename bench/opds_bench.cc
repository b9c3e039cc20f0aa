// The catalogue's pages and CBZ files on the LAN reading server, each beside what it should cost:
//   - "/opds/pse/<id>/<n>" at full size beside "/downloadResource/" of the same picture, by wrk
//     (Debian's); the target is 0.9;
//   - "/opds/pse/<id>/<n>?width=600", shrunk pictures per second over one connection, so on one
//     core of the server (a figure, no target);
//   - "/opds/cbz/<id>" of a 500-picture comic saved into a file by a reader's client, beside cp of
//     the same picture files into a folder; the target is 0.7. Cold: the first archive of
//     pictures whose CRC-32s the server has not seen (each round makes them new by changing their
//     modification time); warm: the next one, from the CRC-32s it remembered. The client writes
//     the file in pieces of 1 MiB; curl, whose 4-16 KiB writes into its file take longer than
//     the server's whole work, is timed beside it for comparison (warm).
//
// Usage: opds_bench [seconds per wrk run, default 5] [connections, default 16]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/wrk.h"
#include "platform/archive/stream.h"
#include "platform/image/image.h"
#include "platform/net/http.h"
#include "platform/net/tcp.h"
#include "tests/support/test_images.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/tovaki.h"

namespace {

namespace fs = std::filesystem;
namespace cc = tovaki::comic_center;

constexpr int kPictures = 500;
constexpr int kPicturesPerEpisode = 50;
constexpr int kShrunkPictures = 60;
const std::string kComicId = "bench-comic";

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "opds_bench: %s\n", message.c_str());
  std::exit(1);
}

// Runs `args` to its end with its output into `log`; dies when it fails.
void Run(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = bench::Spawn(args, log);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die(args[0] + " failed");
  }
}

// One finished download of kPictures pictures in episodes of kPicturesPerEpisode, as the worker
// leaves them: a few scanned-looking pages of a real size, repeated.
void FillLibrary(cc::Store& store, const fs::path& download) {
  std::vector<std::string> pages;
  for (int i = 0; i < 4; ++i) {
    auto bytes = tovaki::testing::TestJpeg(
        tovaki::testing::TestPicture(1200 + 8 * i, 1700, tovaki::testing::Texture::kDetailed));
    pages.emplace_back(bytes.begin(), bytes.end());
  }
  cc::ComicDownload comic;
  comic.id = kComicId;
  comic.title = "Bench comic";
  std::vector<cc::ComicDownloadEp> episodes;
  for (int e = 0; e < kPictures / kPicturesPerEpisode; ++e) {
    cc::ComicDownloadEp episode;
    episode.comic_id = kComicId;
    episode.id = kComicId + "-ep" + std::to_string(e + 1);
    episode.ep_order = e + 1;
    episode.title = "第" + std::to_string(e + 1) + "话";
    episodes.push_back(episode);
  }
  if (!cc::CreateDownload(store, comic, episodes)) Die("cannot fill the library");
  for (const cc::ComicDownloadEp& episode : episodes) {
    std::vector<cc::ComicDownloadPicture> pictures(kPicturesPerEpisode);
    for (int r = 0; r < kPicturesPerEpisode; ++r) {
      pictures[r].id = episode.id + "-p" + std::to_string(r + 1);
      pictures[r].comic_id = kComicId;
      pictures[r].ep_id = episode.id;
      pictures[r].ep_order = episode.ep_order;
    }
    if (!cc::FetchPictures(store, kComicId, episode.id, pictures)) Die("cannot store pictures");
    for (int r = 0; r < kPicturesPerEpisode; ++r) {
      const std::string& bytes = pages[size_t(r) % pages.size()];
      std::string local =
          kComicId + "/" + std::to_string(episode.ep_order) + "/" + std::to_string(r + 1);
      fs::create_directories((download / local).parent_path());
      std::ofstream(download / local, std::ios::binary) << bytes;
      auto info = platform::DecodeImage(
          std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      if (!info ||
          !cc::PictureSuccess(store, kComicId, episode.id, pictures[r].id, int64_t(bytes.size()),
                              "jpeg", info->width, info->height, local)) {
        Die("cannot record a picture");
      }
    }
    if (!cc::EpSuccess(store, kComicId, episode.id)) Die("cannot finish an episode");
  }
  if (!cc::DownloadSuccess(store, kComicId)) Die("cannot finish the download");
}

// Saves `target` of the server at `address` ("127.0.0.1:<port>") into the file `path` as a
// reader app saves a book: one HTTP/1.1 request, the body written as it arrives, in pieces of
// 1 MiB. Dies on any failure, another status than 200 or a body shorter than announced.
void FetchIntoFile(const std::string& address, const std::string& target, const fs::path& path) {
  auto connection = platform::tcp::Connection::Dial(address, std::chrono::seconds(30));
  if (!connection) Die(connection.error().message);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
  if (!(*connection)
           ->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()))) {
    Die("cannot send " + target);
  }
  std::vector<uint8_t> buffer(1 << 20);
  size_t filled = 0;
  std::string head;
  while (true) {
    auto count = (*connection)->Read(std::span(buffer).subspan(filled));
    if (!count || *count == 0) Die("no answer to " + target);
    filled += *count;
    std::string_view seen(reinterpret_cast<const char*>(buffer.data()), filled);
    if (size_t end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
      head = seen.substr(0, end + 2);
      std::memmove(buffer.data(), buffer.data() + end + 4, filled - end - 4);
      filled -= end + 4;
      break;
    }
  }
  if (!head.starts_with("HTTP/1.1 200 ")) Die(target + " answered " + head.substr(0, 40));
  uint64_t length = 0;
  for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
    if (size_t at = head.find(name); at != std::string::npos) {
      length = std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
    }
  }
  auto file = platform::FileSink::Create(path.string());
  if (!file) Die(file.error().message);
  uint64_t received = 0;
  while (true) {
    auto count = (*connection)->Read(std::span(buffer).subspan(filled));
    if (!count) Die(count.error().message);
    filled += *count;
    if (filled == buffer.size() || *count == 0) {
      if (!file->Write(std::span(buffer).first(filled))) Die("cannot write " + path.string());
      received += filled;
      filled = 0;
    }
    if (*count == 0) break;
  }
  if (!file->Close()) Die("cannot close " + path.string());
  if (received != length) Die(target + " ended after " + std::to_string(received) + " bytes");
}

// Gives every picture of the comic the modification time `when`: to the server, files it has
// not read yet.
void Restamp(const fs::path& folder, fs::file_time_type when) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), when);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  // wrk connects from one address: no more than the server takes from one.
  int connections = argc > 2 ? std::atoi(argv[2]) : 16;
  if (seconds < 1 || connections < 1) Die("usage: opds_bench [seconds] [connections]");

  std::string pattern = (fs::temp_directory_path() / "opds_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Die("cannot make a folder");
  fs::path folder = pattern;
  double pse_rate = 0, resource_rate = 0, shrunk_rate = 0, cold_seconds = 1e9, warm_seconds = 1e9,
         curl_seconds = 0, cp_seconds = 1e9;
  bench::Rounds routes, cbz_times;  // rates of the two routes; the CBZ cold, warm and cp
  uint64_t cbz_size = 0;
  {
    tovaki::AppOptions options;
    options.worker_start = tovaki::WorkerStart::kOnRequest;
    options.lan_server = {.host = "127.0.0.1", .port = 0};
    tovaki::App app((folder / "data").string() + "/", options);
    const fs::path download = app.folders().download;
    FillLibrary(app.comic_center(), download);
    if (auto started = tovaki::FlatInvoke(app, "startWebServer", ""); !started) {
      Die(started.error().message);
    }
    const std::string address = "127.0.0.1:" + std::to_string(app.lan_server().port());
    const std::string base = "http://" + address;

    // The same picture both ways, the routes taking turns.
    const std::string pse = base + "/opds/pse/" + kComicId + "/1";
    const std::string resource = base + "/downloadResource/" + kComicId + "/1/2";
    for (int round = 0; round < 2; ++round) {
      const double pse_round = bench::RunWrk(pse, seconds, connections, folder).requests_per_second;
      const double resource_round =
          bench::RunWrk(resource, seconds, connections, folder).requests_per_second;
      routes.figures.push_back({pse_round, resource_round});
      pse_rate = std::max(pse_rate, pse_round);
      resource_rate = std::max(resource_rate, resource_round);
    }

    // Distinct pages, one after the other, so that none comes from the pages the server keeps.
    auto client = platform::http::Client::Create({}).value();
    auto shrink_all = [&] {
      for (int n = 0; n < kShrunkPictures; ++n) {
        auto answer = client->Send(
            {.url = base + "/opds/pse/" + kComicId + "/" + std::to_string(n) + "?width=600"});
        if (!answer || answer->status != 200) Die("a shrunk page failed");
      }
    };
    double shrink_seconds = bench::BestSeconds({shrink_all}, 2)[0];
    shrunk_rate = kShrunkPictures / shrink_seconds;
    {
      auto check = client->Send({.url = base + "/opds/pse/" + kComicId + "/0?width=600"}).value();
      auto info = platform::DecodeImage(
          std::span(reinterpret_cast<const uint8_t*>(check.body.data()), check.body.size()));
      if (!info || info->width != 600) Die("a shrunk page is not 600 pixels wide");
    }

    // The CBZ into a file, cold then warm, beside a copy of its pictures into a folder.
    const fs::path cbz_file = folder / "comic.cbz";
    const fs::path copy = folder / "copy";
    const std::string cbz = "/opds/cbz/" + kComicId;
    auto seconds_of = [](const std::function<void()>& run) {
      auto start = std::chrono::steady_clock::now();
      run();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const auto settled = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    for (int round = 0; round < 3; ++round) {
      Restamp(download / kComicId, settled - std::chrono::seconds(round));
      fs::remove(cbz_file);
      const double cold = seconds_of([&] { FetchIntoFile(address, cbz, cbz_file); });
      fs::remove(cbz_file);
      const double warm = seconds_of([&] { FetchIntoFile(address, cbz, cbz_file); });
      fs::remove_all(copy);
      const double cp = seconds_of([&] {
        Run({"cp", "-r", (download / kComicId).string(), copy.string()},
            (folder / "cp.out").string());
      });
      cbz_times.figures.push_back({cold, warm, cp});
      cold_seconds = std::min(cold_seconds, cold);
      warm_seconds = std::min(warm_seconds, warm);
      cp_seconds = std::min(cp_seconds, cp);
    }
    cbz_size = fs::file_size(cbz_file);
    curl_seconds = bench::BestSeconds(
        {[&] {
          fs::remove(cbz_file);
          Run({"curl", "-sf", "-o", cbz_file.string(), base + cbz}, (folder / "curl.out").string());
        }},
        3)[0];
    if (fs::file_size(cbz_file) != cbz_size) Die("curl saved another length");
    (void)tovaki::FlatInvoke(app, "stopWebServer", "");
  }
  std::fprintf(stderr, "%d pictures, %d connections, %d s per wrk run\n", kPictures, connections,
               seconds);
  bench::PrintRate("/opds/pse/ full size (requests)", pse_rate);
  bench::PrintRate("/downloadResource/ (requests)", resource_rate);
  bench::PrintRate("/opds/pse/?width=600, one connection", shrunk_rate);
  std::fprintf(stderr, "%-44s %14.3f s (%.1f MB)\n", "/opds/cbz/ into a file, cold", cold_seconds,
               cbz_size / 1e6);
  std::fprintf(stderr, "%-44s %14.3f s\n", "/opds/cbz/ into a file, warm", warm_seconds);
  std::fprintf(stderr, "%-44s %14.3f s\n", "/opds/cbz/ by curl into a file, warm", curl_seconds);
  std::fprintf(stderr, "%-44s %14.3f s\n", "cp -r of the pictures", cp_seconds);
  bench::Ratio("opds_pse_vs_resource", routes.Ratio(0, 1), "at least 0.9");
  bench::Rate("opds_pse_width600", shrunk_rate, "pictures/s");
  bench::Ratio("opds_cbz_cold_vs_cp", cbz_times.Ratio(2, 0), "at least 0.7");
  bench::Ratio("opds_cbz_warm_vs_cp", cbz_times.Ratio(2, 1), "at least 0.7");
  fs::remove_all(folder);
  return 0;
}
