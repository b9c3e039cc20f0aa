// The catalogue's pages and CBZ files on the LAN reading server, each beside what it should cost:
//   - "/opds/pse/<id>/<n>" at full size beside "/downloadResource/" of the same picture, by wrk
//     (Debian's); the target is 0.9;
//   - "/opds/pse/<id>/<n>?width=600", shrunk pictures per second over one connection, so on one
//     core of the server (a figure, no target);
//   - "/opds/cbz/<id>" of a 500-picture comic downloaded by curl into a file, beside cp of the
//     same picture files into a folder; the target is 0.7.
//
// Usage: opds_bench [seconds per wrk run, default 5] [connections, default 32]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/wrk.h"
#include "platform/image/image.h"
#include "platform/net/http.h"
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

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 32;
  if (seconds < 1 || connections < 1) Die("usage: opds_bench [seconds] [connections]");

  std::string pattern = (fs::temp_directory_path() / "opds_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Die("cannot make a folder");
  fs::path folder = pattern;
  double pse_rate = 0, resource_rate = 0, shrunk_rate = 0, cbz_seconds = 0, cp_seconds = 0;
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
    const std::string base = "http://127.0.0.1:" + std::to_string(app.lan_server().port());

    // The same picture both ways, the routes taking turns.
    const std::string pse = base + "/opds/pse/" + kComicId + "/1";
    const std::string resource = base + "/downloadResource/" + kComicId + "/1/2";
    for (int round = 0; round < 2; ++round) {
      pse_rate =
          std::max(pse_rate, bench::RunWrk(pse, seconds, connections, folder).requests_per_second);
      resource_rate = std::max(
          resource_rate, bench::RunWrk(resource, seconds, connections, folder).requests_per_second);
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

    // The CBZ into a file beside a copy of its pictures into a folder.
    const fs::path cbz_file = folder / "comic.cbz";
    const fs::path copy = folder / "copy";
    auto times = bench::BestSeconds(
        {[&] {
           fs::remove(cbz_file);
           Run({"curl", "-sf", "-o", cbz_file.string(), base + "/opds/cbz/" + kComicId},
               (folder / "curl.out").string());
         },
         [&] {
           fs::remove_all(copy);
           Run({"cp", "-r", (download / kComicId).string(), copy.string()},
               (folder / "cp.out").string());
         }},
        3);
    cbz_seconds = times[0];
    cp_seconds = times[1];
    cbz_size = fs::file_size(cbz_file);
    (void)tovaki::FlatInvoke(app, "stopWebServer", "");
  }
  std::fprintf(stderr, "%d pictures, %d connections, %d s per wrk run\n", kPictures, connections,
               seconds);
  bench::PrintRate("/opds/pse/ full size (requests)", pse_rate);
  bench::PrintRate("/downloadResource/ (requests)", resource_rate);
  bench::PrintRate("/opds/pse/?width=600, one connection", shrunk_rate);
  std::fprintf(stderr, "%-44s %14.3f s (%.1f MB)\n", "/opds/cbz/ by curl into a file", cbz_seconds,
               cbz_size / 1e6);
  std::fprintf(stderr, "%-44s %14.3f s\n", "cp -r of the pictures", cp_seconds);
  std::printf("ratio opds_pse_vs_resource %.3f\n", pse_rate / resource_rate);
  std::printf("ratio opds_pse_width600_pictures_per_second %.1f\n", shrunk_rate);
  std::printf("ratio opds_cbz_vs_cp %.3f\n", cp_seconds / cbz_seconds);
  fs::remove_all(folder);
  return 0;
}
