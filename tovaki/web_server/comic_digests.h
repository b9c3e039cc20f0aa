// The names e-reader apps give our comics: the partial MD5 (tovaki/partial_md5.h) of the CBZ of
// each finished download, which "/opds/cbz/<id>" sends and the CBZ export writes, kept between
// requests with the layout of its pages.
//
// The digests are kept under the library's write generation: while it stands still they are
// current. Once it moves, a digest found is checked against its download's row alone, and one
// not found makes the whole table current again, computing the digests of the downloads that
// finished or changed since and dropping those that went.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/result.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/picture_crcs.h"

namespace tovaki::web_server {

// A finished download as its CBZ names and pages it.
struct DigestedComic {
  // The episodes that hold pictures, by ascending order, with their pages in the CBZ.
  struct Episode {
    int32_t ep_order = 0;
    std::string title;
    int64_t pages = 0;
  };

  std::string id;
  std::string digest;  // lower-case hex
  std::vector<Episode> episodes;
  int64_t pages = 0;  // of all the episodes
};

class ComicDigests {
 public:
  // The download folder the pictures are read from and where their CRC-32s are remembered
  // (null: nowhere).
  ComicDigests(comic_center::Store& store, std::string download_folder,
               std::shared_ptr<PictureCrcs> crcs);

  // The finished download whose CBZ has the partial MD5 `digest` as of the call, or null. Fails
  // with the library's error. Thread-safe; the library and the files are read without any lock
  // of this table held, by one caller at a time while the others wait for its result.
  platform::Result<std::shared_ptr<const DigestedComic>> Find(std::string_view digest);

  // Makes the table current: computes the digests of the finished downloads it lacks or that
  // changed, drops those no longer finished. A download whose CBZ cannot be planned or read (a
  // picture missing) has no digest until it changes. Fails with the library's error.
  // Thread-safe, as Find.
  platform::Result<void> Refresh();

  // How many downloads have a digest. Thread-safe.
  size_t size() const;

 private:
  struct Kept {
    comic_center::DownloadStamp stamp;
    std::shared_ptr<const DigestedComic> comic;  // null when it has no digest
  };

  // The entry of `id` computed anew, stamped `stamp`.
  Kept Compute(const comic_center::DownloadStamp& stamp);

  comic_center::Store& store_;
  const std::string download_folder_;
  const std::shared_ptr<PictureCrcs> crcs_;

  mutable std::mutex mutex_;  // guards what follows; never held while the library is read
  std::condition_variable refreshed_;
  bool refreshing_ = false;
  bool current_ = false;     // the table was made current at `generation_`
  uint64_t generation_ = 0;  // library generation read before the last refresh
  std::unordered_map<std::string, Kept> by_id_;
  std::unordered_map<std::string, std::string> id_by_digest_;
};

}  // namespace tovaki::web_server
