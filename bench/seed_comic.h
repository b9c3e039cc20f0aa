// A finished download written straight into the library and the download folder of a data
// folder, for the benchmarks of the operations that read one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/data/sql_record.h"
#include "tests/support/archive_tools.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/records.h"

namespace bench {

// Sets the worker start explicitly and leaves each other option at its default. SeedComic opens
// its App with these options, and the transfer benchmark uses them for the sending and the
// receiving App, so both sides and the seeding run under the same settings.
inline tovaki::AppOptions QuietAppOptions() {
  tovaki::AppOptions options;
  options.worker_start = tovaki::WorkerStart::kOnRequest;
  return options;
}

// Stores the finished download `id` under the data folder `root`: `pictures` pictures of
// `format`, 50 to an episode, picture i holding `content(i)`, and a cover. Returns the bytes of
// the pictures. Throws std::runtime_error when the library refuses the rows.
inline int64_t SeedComic(const std::string& root, const std::string& id, int pictures,
                         const std::function<std::vector<uint8_t>(int)>& content,
                         const std::string& format, int width, int height) {
  namespace cc = tovaki::comic_center;
  constexpr int kPerEpisode = 50;
  // The App lives only as long as this call, so the caller can open its own App over the same root
  // once SeedComic has returned.
  tovaki::App app(root, QuietAppOptions());
  const std::string folder = root + "/download/" + id;
  std::filesystem::create_directories(folder);
  cc::ComicDownload comic;
  comic.id = id;
  comic.title = "Bench comic";
  comic.author = "Someone";
  comic.download_finished = true;
  comic.thumb_format = format;
  comic.thumb_local_path = id + "/logo";
  // The cover reuses the bytes of picture 0, so `content` is called once more than there are
  // pictures. The cover's size goes into the comic's row but not into the returned byte count.
  std::vector<uint8_t> logo = content(0);
  comic.thumb_file_size = static_cast<int64_t>(logo.size());
  tovaki::testing::WriteFileBytes(folder + "/logo", logo);
  int64_t bytes = 0;
  // Rounds up, so a partly filled last episode still counts: 120 pictures give (120 + 49) / 50 = 3
  // episodes, 500 give 10, and 0 give none.
  const int episodes = (pictures + kPerEpisode - 1) / kPerEpisode;
  comic.eps_count = episodes;
  std::vector<cc::ComicDownloadEp> eps;
  std::vector<cc::ComicDownloadPicture> rows;
  for (int order = 1; order <= episodes; ++order) {
    cc::ComicDownloadEp episode;
    episode.comic_id = id;
    episode.id = fmt::format("{}-ep{}", id, order);
    episode.ep_order = order;
    episode.title = fmt::format("Episode {}", order);
    episode.fetched_pictures = true;
    episode.download_finished = true;
    std::filesystem::create_directories(fmt::format("{}/{}", folder, order));
    // The last episode takes what is left: with 120 pictures, episode 3 gets min(50, 120 - 100) =
    // 20.
    const int count = std::min(kPerEpisode, pictures - (order - 1) * kPerEpisode);
    episode.selected_picture_count = count;
    for (int rank = 1; rank <= count; ++rank) {
      cc::ComicDownloadPicture picture;
      picture.id = fmt::format("{}-p{}-{}", id, order, rank);
      picture.comic_id = id;
      picture.ep_id = episode.id;
      picture.ep_order = order;
      picture.rank_in_ep = rank;
      picture.download_finished = true;
      picture.original_name = fmt::format("{}.jpg", rank);
      picture.path = fmt::format("{}/{}/{}", id, order, rank);
      picture.local_path = picture.path;
      picture.format = format;
      picture.width = width;
      picture.height = height;
      // Episodes and ranks count from 1, but `content` takes an index from 0 that runs through the
      // whole comic: episode 2, rank 1 asks for picture 50.
      std::vector<uint8_t> bytes_of = content((order - 1) * kPerEpisode + rank - 1);
      picture.file_size = static_cast<int64_t>(bytes_of.size());
      // The stored path is relative to the download folder, so this write lands in the episode
      // folder created above, under the plain rank and without an extension.
      tovaki::testing::WriteFileBytes(root + "/download/" + picture.local_path, bytes_of);
      bytes += picture.file_size;
      rows.push_back(picture);
    }
    eps.push_back(episode);
  }
  // The picture files are already on disk here, and they stay there when this fails. TRY leaves
  // the lambda at the first row that is refused, and the error comes out below as the exception.
  auto stored = cc::Transaction(
      app.comic_center(), [&](platform::sql::Connection& connection) -> platform::Result<void> {
        TRY(platform::sql::Insert(connection, comic));
        for (const auto& episode : eps) TRY(platform::sql::Insert(connection, episode));
        for (const auto& picture : rows) TRY(platform::sql::Insert(connection, picture));
        return {};
      });
  if (!stored) throw std::runtime_error(stored.error().message);
  return bytes;
}

}  // namespace bench
