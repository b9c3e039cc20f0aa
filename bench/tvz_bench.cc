// TVZ export of a 500-picture download side by side in one run with the ZIP export of the same
// comic (`exportComicDownload`, the export the TVZ export is held to: within 1.2 times its time),
// with a bare ZIP of the same picture files through the archive facility (the ZIP writing alone,
// without the library's queries or the manifest) and with `zip -r -0` of the comic's folder; then
// `loadTvzFile` of one picture, in calls per second, on archives of 50, 500 and 2,000 pictures,
// which shows that a call reads the one entry (over the central directory kept from the first
// call) rather than the whole file, at a cost that does not grow with the archive, beside the
// same entry read through the ZIP facility alone over a kept directory.
//
// Usage: tvz_bench [rounds, default 3] >/dev/null (standard output carries the statement log)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/archive/deflate.h"
#include "platform/archive/stream.h"
#include "platform/archive/zip_directory_cache.h"
#include "platform/archive/zip_reader.h"
#include "platform/archive/zip_writer.h"
#include "platform/data/json.h"
#include "platform/net/crypto.h"
#include "tests/support/archive_tools.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/download_files.h"
#include "tovaki/tovaki.h"
#include "tvz/scramble.h"
#include "tvz/stream.h"

namespace {

namespace fs = std::filesystem;

// 10 episodes of 50 pictures make the 500 that the printed labels name in fixed text, so a change
// here needs those labels changed too. At 153,600 bytes each, the pictures come to 76.8 MB.
constexpr int kEpisodes = 10;
constexpr int kPicturesPerEpisode = 50;
constexpr size_t kPictureSize = 150 * 1024;  // random bytes: as little compressible as a JPEG

// Exits with status 1 from wherever it is called, so a failed step inside a timed function ends
// the run instead of counting as a fast one.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "tvz_bench: %s\n", message.c_str());
  std::exit(1);
}

// Unwraps a result or ends the run with its error. The value is moved out, so types that cannot be
// copied pass through as well, and for a Result<void> the return is compiled away.
template <typename T>
T Check(platform::Result<T> result) {
  if (!result) Die(result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The 500-picture download "c1", its files stored under the download folder.
void SeedComic(tovaki::App& app) {
  tovaki::comic_center::Store& store = app.comic_center();
  tovaki::comic_center::ComicDownload comic;
  comic.id = "c1";
  comic.title = "Bench";
  comic.categories = "[]";
  comic.tags = "[]";
  std::vector<tovaki::comic_center::ComicDownloadEp> episodes;
  // Episode ids are "e1" to "e10". The loop further down builds the same ids again to find these
  // episodes, so both must use one scheme.
  for (int e = 1; e <= kEpisodes; ++e) {
    tovaki::comic_center::ComicDownloadEp ep;
    ep.comic_id = "c1";
    ep.id = "e" + std::to_string(e);
    ep.ep_order = e;
    episodes.push_back(ep);
  }
  // The calls follow the course of a real download: the comic with its episodes first, then the
  // pictures of an episode, then the success of each picture, of the episode and at last of the
  // comic. Each later call names by id what an earlier one stored.
  Check(tovaki::comic_center::CreateDownload(store, comic, episodes));
  const std::string folder = app.folders().download + "/c1";
  fs::create_directories(folder);
  for (int e = 1; e <= kEpisodes; ++e) {
    const std::string ep_id = "e" + std::to_string(e);
    std::vector<tovaki::comic_center::ComicDownloadPicture> pictures(kPicturesPerEpisode);
    for (int r = 0; r < kPicturesPerEpisode; ++r) {
      pictures[r].id = ep_id + "p" + std::to_string(r + 1);
      pictures[r].comic_id = "c1";
      pictures[r].ep_id = ep_id;
      pictures[r].ep_order = e;
    }
    Check(tovaki::comic_center::FetchPictures(store, "c1", ep_id, pictures));
    for (const auto& picture : pictures) {
      // The seed comes from the picture's id, so the pictures differ from one another. The file
      // goes straight into the comic's folder, as in "c1/e1p1", with no folder per episode; the
      // bare ZIP below relies on this because it does not look into subfolders.
      tovaki::testing::WriteFileBytes(
          folder + "/" + picture.id,
          tovaki::testing::RandomBytes(kPictureSize, std::hash<std::string>{}(picture.id)));
      // The size recorded is the size just written, and the path is given relative to the download
      // folder, not as the full path used for the write.
      Check(tovaki::comic_center::PictureSuccess(store, "c1", ep_id, picture.id, kPictureSize,
                                                 "jpeg", 800, 1200, "c1/" + picture.id));
    }
    Check(tovaki::comic_center::EpSuccess(store, "c1", ep_id));
  }
  // Finished, so that the ZIP export takes it as well.
  Check(tovaki::comic_center::DownloadSuccess(store, "c1"));
}

// One comic, one volume, one chapter of `pictures` pictures of 20 KB each.
class FlatSource final : public tvz::ArchiveSource {
 public:
  // The source WriteTvz draws from. All information but a picture's id and format is left at its
  // defaults, and covers and avatars are absent, so the archives built from it differ only in
  // their number of pictures.
  explicit FlatSource(int64_t pictures) : pictures_(pictures) {}
  using R = platform::Result<tvz::OptionalBytes>;
  platform::Result<tvz::ArchiveInfo> LoadArchiveInfo() override { return tvz::ArchiveInfo{}; }
  platform::Result<int64_t> CountComics() override { return 1; }
  // An empty optional is a successful answer that says there is no image, as opposed to an error,
  // which would end the export.
  R LoadArchiveCover() override { return std::nullopt; }
  R LoadArchiveAuthorAvatar() override { return std::nullopt; }
  platform::Result<tvz::ComicInfo> LoadComicInfo(int64_t) override { return tvz::ComicInfo{}; }
  R LoadComicCover(int64_t, const tvz::ComicInfo&) override { return std::nullopt; }
  R LoadComicAuthorAvatar(int64_t, const tvz::ComicInfo&) override { return std::nullopt; }
  platform::Result<int64_t> CountVolumes(int64_t, const tvz::ComicInfo&) override { return 1; }
  platform::Result<tvz::VolumeInfo> LoadVolumeInfo(int64_t, const tvz::ComicInfo&,
                                                   int64_t) override {
    return tvz::VolumeInfo{};
  }
  R LoadVolumeCover(int64_t, const tvz::ComicInfo&, int64_t, const tvz::VolumeInfo&) override {
    return std::nullopt;
  }
  platform::Result<int64_t> CountChapters(int64_t, const tvz::ComicInfo&, int64_t,
                                          const tvz::VolumeInfo&) override {
    return 1;
  }
  platform::Result<tvz::ChapterInfo> LoadChapterInfo(int64_t, const tvz::ComicInfo&, int64_t,
                                                     const tvz::VolumeInfo&, int64_t) override {
    return tvz::ChapterInfo{};
  }
  platform::Result<int64_t> CountPictures(int64_t, const tvz::ComicInfo&, int64_t,
                                          const tvz::VolumeInfo&, int64_t,
                                          const tvz::ChapterInfo&) override {
    // The only number that changes between the archives; comics, volumes and chapters are fixed at
    // 1.
    return pictures_;
  }
  platform::Result<tvz::PictureInfo> LoadPictureInfo(int64_t, const tvz::ComicInfo&, int64_t,
                                                     const tvz::VolumeInfo&, int64_t,
                                                     const tvz::ChapterInfo&, int64_t l) override {
    tvz::PictureInfo info;
    // The id is the picture's index in decimal, which keeps the ids within the one chapter
    // distinct.
    info.id = std::to_string(l);
    info.format = "jpeg";
    return info;
  }
  R LoadPictureData(int64_t, const tvz::ComicInfo&, int64_t, const tvz::VolumeInfo&, int64_t,
                    const tvz::ChapterInfo&, int64_t l, const tvz::PictureInfo&) override {
    // Made when asked for, so the source holds no pictures in memory; the 2,000 of the largest
    // archive would be about 41 MB. The index is the seed, so the same picture gives the same
    // bytes each time.
    return tovaki::testing::RandomBytes(20 * 1024, static_cast<uint32_t>(l));
  }

 private:
  int64_t pictures_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string root = (fs::temp_directory_path() / ("tvz_bench_" + std::to_string(getpid())));
  fs::remove_all(root);
  fs::create_directories(root + "/data");
  fs::create_directories(root + "/out");
  {
    tovaki::AppOptions options;
    options.worker_start = tovaki::WorkerStart::kOnRequest;
    tovaki::App app(root + "/data", options);
    SeedComic(app);
    const std::string comic_folder = app.folders().download + "/c1";
    const std::string tvz = root + "/out/bench.tvz";
    const std::string zip = root + "/out/bench.zip";
    const std::string zip_r = root + "/out/bench-r0.zip";
    std::string zip_export;  // the path the ZIP export answered

    const bench::Rounds seconds = bench::SecondsByRound(
        {[&] {
           fs::remove(tvz);
           Check(tovaki::FlatInvoke(app, "exportComicDownloadToTvz",
                                    R"({"comicIds":["c1"],"dir":)" +
                                        platform::ToJson(root + "/out") + R"(,"name":"bench"})"));
         },
         [&] {
           fs::remove(zip);
           platform::FileSink file = Check(platform::FileSink::Create(zip));
           platform::ZipWriter writer(file);
           for (const auto& entry : fs::directory_iterator(comic_folder)) {
             auto bytes = Check(tovaki::ReadFileBytes(entry.path().string()));
             platform::ByteSink* sink = Check(writer.Begin(
                 entry.path().filename().string(),
                 platform::Compression::Deflate(platform::kDeflateStoredBlocks), bytes.size()));
             Check(sink->Write(bytes));
           }
           Check(writer.Close());
           Check(file.Close());
         },
         [&] {
           if (!zip_export.empty()) fs::remove(zip_export);
           zip_export = Check(tovaki::FlatInvoke(app, "exportComicDownload",
                                                 R"({"comicId":"c1","dir":)" +
                                                     platform::ToJson(root + "/out") +
                                                     R"(,"name":"bench-export"})"));
         },
         [&] {
           fs::remove(zip_r);
           auto run = tovaki::testing::RunTool({"zip", "-r", "-0", "-q", zip_r, comic_folder});
           if (run.exit_status != 0) Die("zip -r -0 failed: " + run.output);
         }},
        rounds);
    const double pictures = kEpisodes * kPicturesPerEpisode;
    const double times[] = {seconds.Lowest(0), seconds.Lowest(1), seconds.Lowest(2),
                            seconds.Lowest(3)};
    std::fprintf(stderr, "%-44s %10.1f ms\n", "TVZ export, 500 pictures", times[0] * 1e3);
    std::fprintf(stderr, "%-44s %10.1f ms\n", "ZIP export of the comic", times[2] * 1e3);
    std::fprintf(stderr, "%-44s %10.1f ms\n", "bare ZIP of the same files", times[1] * 1e3);
    std::fprintf(stderr, "%-44s %10.1f ms\n", "zip -r -0 of the folder", times[3] * 1e3);
    std::fprintf(stderr, "%-44s %10.0f /s\n", "TVZ export pictures", pictures / times[0]);
    bench::Ratio("tvz_export_vs_zip_export", seconds.Ratio(0, 2), "at most 1.2");
    bench::Ratio("tvz_export_vs_bare_zip", seconds.Ratio(0, 1), "none");
    bench::Ratio("tvz_export_vs_zip_r0", seconds.Ratio(0, 3), "none");

    // loadTvzFile of the middle picture of archives of growing size, and the same entry of the
    // largest read with the ZIP facility alone, its central directory kept as loadTvzFile keeps
    // it: the method's cost over the reader's.
    std::vector<std::function<void()>> loads;
    std::vector<int64_t> sizes = {50, 500, 2000};
    std::string largest, largest_entry;
    for (int64_t size : sizes) {
      const std::string path = root + "/out/flat" + std::to_string(size) + ".tvz";
      {
        platform::FileSink file = Check(platform::FileSink::Create(path));
        FlatSource source(size);
        Check(tvz::WriteTvz(file, source));
        Check(file.Close());
      }
      const tvz::Archive archive = Check(tvz::ReadTvzArchive(path));
      const std::string entry =
          archive.comics[0].volumes[0].chapters[0].pictures[size / 2].picture_path;
      const std::string params =
          R"({"tvzPath":)" + platform::ToJson(path) + R"(,"path":")" + entry + R"("})";
      loads.push_back([&app, params] { Check(tovaki::FlatInvoke(app, "loadTvzFile", params)); });
      largest = path, largest_entry = entry;
    }
    platform::ZipDirectoryCache directories(4);
    loads.push_back([&] {
      const platform::ZipReader zip = Check(directories.Open(largest));
      Check(zip.ReadWhole(largest_entry, uint64_t{1} << 30));
    });
    // The reader's read with what the method adds to it: the entry's unscrambling and the
    // base64 text of the answer, which show where loadTvzFile's time goes.
    loads.push_back([&] {
      const platform::ZipReader zip = Check(directories.Open(largest));
      auto bytes = Check(zip.ReadWhole(largest_entry, uint64_t{1} << 30));
      tvz::Scramble(bytes);
      if (platform::crypto::Base64Encode(bytes).empty()) Die("an empty entry");
    });
    const bench::Rounds rates = bench::RatesByRound(loads, 200, rounds);
    for (size_t i = 0; i < sizes.size(); ++i) {
      bench::PrintRate("loadTvzFile, archive of " + std::to_string(sizes[i]) + " pictures",
                       rates.Highest(i));
    }
    bench::PrintRate("ZipReader::ReadWhole of the entry, 2000", rates.Highest(3));
    bench::PrintRate("  + unscrambling + base64 of the answer", rates.Highest(4));
    bench::Ratio("loadtvzfile_vs_zip_entry", rates.Ratio(2, 3), "at least 0.8");
    bench::Ratio("loadtvzfile_2000_vs_50", rates.Ratio(2, 0), "at least 0.9");
  }
  fs::remove_all(root);
  return 0;
}
