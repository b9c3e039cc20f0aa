// The downloads: tables `comic_downloads`, `comic_download_eps` and `comic_download_pictures` of
// the library database.
//
// Every operation takes the library lock for its own run only (a multi-statement one inside one
// transaction); any thread may call. "First" means the lowest `id` among the rows selected when
// no order is named. Each returns the database error, if any; updates through the record layer
// stamp `updated_at`, the counter increments change only the counters they name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/records.h"

namespace tovaki::comic_center {

// ---- records of the interface ----

// Stores a new download: `comic` with `selected_ep_count` set to the number of episodes, then each
// episode as received, in list order, all in one transaction. The first failing insert (a comic or
// episode id already stored gives the database's constraint error) undoes everything.
platform::Result<void> CreateDownload(Store& store, ComicDownload comic,
                                      const std::vector<ComicDownloadEp>& episodes);

// Adds episodes to the download `comic.id` in one transaction: copies the comic's service details
// and times from `comic`, clears `download_finished`, adds the number of episodes to
// `selected_ep_count` and inserts the episodes. A missing comic row is not an error: only the
// episodes are written. Any failure undoes all of it.
platform::Result<void> AddDownload(Store& store, const ComicDownload& comic,
                                   const std::vector<ComicDownloadEp>& episodes);

// Sets the stored cover's size, format, width, height and relative path of `comic_id`.
platform::Result<void> UpdateDownloadLogo(Store& store, std::string_view comic_id,
                                          int64_t file_size, std::string_view format, int32_t width,
                                          int32_t height, std::string_view local_path);

// The download `comic_id`, or none.
platform::Result<std::optional<ComicDownload>> FindComicDownloadById(Store& store,
                                                                     std::string_view comic_id);

// The downloads whose id is one of `comic_ids`, in no set order.
platform::Result<std::vector<ComicDownload>> FindComicDownloadByIdArray(
    Store& store, const std::vector<std::string>& comic_ids);

// The episode `ep_id`, or an empty record (every field empty or zero) when there is none.
platform::Result<ComicDownloadEp> DownloadEpByEpId(Store& store, std::string_view ep_id);

// The episode of `comic_id` with the lowest order above `ep_order`, or an empty record.
platform::Result<ComicDownloadEp> NextDownloadEp(Store& store, std::string_view comic_id,
                                                 int32_t ep_order);

// The episodes of `comic_id` by ascending order.
platform::Result<std::vector<ComicDownloadEp>> ListDownloadEpByComicId(Store& store,
                                                                       std::string_view comic_id);

// The number of episodes of `comic_id`.
platform::Result<int64_t> DownloadEpCountByComicId(Store& store, std::string_view comic_id);

// The episode at position `offset` (from 0) of `comic_id`'s episodes by ascending order; the error
// "record not found" when there are not that many.
platform::Result<ComicDownloadEp> DownloadEpCountByComicIdOffset(Store& store,
                                                                 std::string_view comic_id,
                                                                 int64_t offset);

// The pictures of `ep_id` by ascending rank.
platform::Result<std::vector<ComicDownloadPicture>> ListDownloadPictureByEpId(
    Store& store, std::string_view ep_id);

// The number of pictures of `ep_id`.
platform::Result<int64_t> DownloadPictureCountByEpId(Store& store, std::string_view ep_id);

// The picture at position `offset` (from 0) of `ep_id`'s pictures by ascending rank, or an empty
// record.
platform::Result<ComicDownloadPicture> DownloadPictureByEpIdOffset(Store& store,
                                                                   std::string_view ep_id,
                                                                   int64_t offset);

// The pictures of `comic_id` in reading order: by ascending episode order, then ascending rank.
// On a reading connection, without the library lock.
platform::Result<std::vector<ComicDownloadPicture>> ListDownloadPictureByComicId(
    Store& store, std::string_view comic_id);

// How many pictures each episode order of `comic_id` has, and how many of them are stored as
// JPEG, by ascending episode order; orders without pictures are left out. On a reading
// connection, without the library lock.
struct EpPictureCount {
  int32_t ep_order = 0;
  int64_t count = 0;
  int64_t jpeg_count = 0;
};
platform::Result<std::vector<EpPictureCount>> DownloadPictureCountByEpOrder(
    Store& store, std::string_view comic_id);

// Files every download of `comic_ids` under `folder` (empty: no folder). An empty list changes
// nothing.
platform::Result<void> MoveDownloadComic(Store& store, const std::vector<std::string>& comic_ids,
                                         std::string_view folder);

// The distinct folders of the downloads, the empty text included when a download has none.
platform::Result<std::vector<std::string>> AllCustomFolders(Store& store);

// A number that moves on after every write to the downloads or the history: data read after it
// returned g is still current while it returns g (platform::sql::Database::Generation). Any thread.
uint64_t LibraryGeneration(Store& store);

// What changes in a finished download's row whenever its content may have changed: episodes
// added, finished again, its details replaced.
struct DownloadStamp {
  std::string id;
  platform::Time updated_at;
  platform::Time download_finished_time;
  int32_t download_picture_count = 0;

  bool operator==(const DownloadStamp&) const = default;
};

// The stamps of every finished download, in no set order. On a reading connection, without the
// library lock.
platform::Result<std::vector<DownloadStamp>> FinishedDownloadStamps(Store& store);

// The stamp of `comic_id` when it is a finished download, or none. On a reading connection,
// without the library lock.
platform::Result<std::optional<DownloadStamp>> FinishedDownloadStamp(Store& store,
                                                                     std::string_view comic_id);

// The downloads, most recently read first (by the reading history; those never read come last),
// whose title contains `search` (SQLite LIKE, so "%" and "_" are wildcards) when it is not empty,
// and whose folder is `folder` when that is not empty.
platform::Result<std::vector<ComicDownload>> AllDownloads(Store& store, std::string_view search,
                                                          std::string_view folder);

// Marks `comic_id` for deletion; the download worker carries it out.
platform::Result<void> Deleting(Store& store, std::string_view comic_id);

// The first download marked for deletion, or none.
platform::Result<std::optional<ComicDownload>> DeletingComic(Store& store);

// Deletes the download `comic_id` with its episodes and pictures in one transaction, then compacts
// the database. Returns the first error; the compaction runs only after a commit.
platform::Result<void> TrueDelete(Store& store, std::string_view comic_id);

// ---- the download worker's ----

// The first download that is neither failed, paused, being deleted nor finished, or none.
platform::Result<std::optional<ComicDownload>> LoadFirstNeedDownload(Store& store);

// The episode of `comic_id` with the lowest id (text order) whose pictures are listed and that is
// neither failed nor finished, or none.
platform::Result<std::optional<ComicDownloadEp>> LoadFirstNeedDownloadEp(Store& store,
                                                                         std::string_view comic_id);

// The episode LoadFirstNeedDownloadEp would give once `ep_id` is finished or failed: the same
// choice among the comic's other episodes, or none.
platform::Result<std::optional<ComicDownloadEp>> LoadFirstNeedDownloadEpBesides(
    Store& store, std::string_view comic_id, std::string_view ep_id);

// Up to `limit` pictures of `ep_id` that are neither failed nor finished, by ascending rank.
platform::Result<std::vector<ComicDownloadPicture>> LoadNeedDownloadPictures(Store& store,
                                                                             std::string_view ep_id,
                                                                             int64_t limit);

// Stores the picture list of an episode in one transaction: each picture with `rank_in_ep` its
// position from 1; the episode becomes fetched with the list's length as its picture count, and
// the comic's picture count grows by it. A picture id already stored fails with the database's
// UNIQUE constraint error and stores nothing.
platform::Result<void> FetchPictures(Store& store, std::string_view comic_id,
                                     std::string_view ep_id,
                                     std::vector<ComicDownloadPicture> pictures);

// Records a stored picture in one transaction: its file details, finished now, and one more
// downloaded picture on its episode and its comic.
platform::Result<void> PictureSuccess(Store& store, std::string_view comic_id,
                                      std::string_view ep_id, std::string_view picture_id,
                                      int64_t file_size, std::string_view format, int32_t width,
                                      int32_t height, std::string_view local_path);

// A stored picture's file details, as PicturesSuccess records them.
struct FinishedPicture {
  std::string comic_id;
  std::string ep_id;
  std::string picture_id;
  int64_t file_size = 0;
  std::string format;
  int32_t width = 0;
  int32_t height = 0;
  std::string local_path;
};

// Records stored pictures as PictureSuccess does, all of them in one transaction: each episode
// and comic counts as many more downloaded pictures as the group holds of it. Nothing is recorded
// when it fails.
platform::Result<void> PicturesSuccess(Store& store, std::span<const FinishedPicture> pictures);

// Marks the picture failed.
platform::Result<void> PictureFailed(Store& store, std::string_view picture_id);

// Marks the episode finished now and counts one more downloaded episode on its comic, in one
// transaction.
platform::Result<void> EpSuccess(Store& store, std::string_view comic_id, std::string_view ep_id);

// Marks the episode failed.
platform::Result<void> EpFailed(Store& store, std::string_view ep_id);

// Marks the download finished now.
platform::Result<void> DownloadSuccess(Store& store, std::string_view comic_id);

// Marks the download failed.
platform::Result<void> DownloadFailed(Store& store, std::string_view comic_id);

}  // namespace tovaki::comic_center
