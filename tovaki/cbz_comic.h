// The CBZ of one finished download: a ZIP whose first entry is "ComicInfo.xml" (the comic's
// metadata in the ComicInfo form that comic readers take) and whose other entries are the
// pictures in reading order, named "%04d_%04d.<extension>" (episode order, rank) and stored as
// they are, without compression.
//
// Because every entry is stored and every size is known from the files beforehand, the archive's
// exact length is known before its first byte is written: a plan gathers the entries and that
// length; the archive is then written into any sink, or read from a source piece by piece, as a
// server streaming it on the fly needs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive/stream.h"
#include "platform/base/result.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/records.h"

namespace tovaki {

class App;
namespace cbz_internal {
class ArchivePump;
}

// One entry of a planned CBZ.
struct CbzEntry {
  std::string name;
  // The picture file the content is read from; empty for "ComicInfo.xml", whose content is
  // `content`.
  std::string source_path;
  std::string content;
  // The content's length in bytes: the picture file's size when planned.
  uint64_t size = 0;
  // The picture this entry holds (zero for "ComicInfo.xml"): its episode order and rank, its
  // format name ("jpeg", "png", "gif", "webp"; empty when unknown) and its size in pixels (zero
  // when unknown).
  int32_t ep_order = 0;
  int32_t rank_in_ep = 0;
  std::string format;
  int32_t width = 0;
  int32_t height = 0;

  bool is_picture() const { return !source_path.empty(); }
};

// Everything needed to write a comic's CBZ, and its length.
struct CbzPlan {
  comic_center::ComicDownload comic;
  // "ComicInfo.xml", then the pictures by ascending episode order and rank.
  std::vector<CbzEntry> entries;
  // The exact number of bytes WriteComicCbz writes and CbzStream yields.
  uint64_t archive_size = 0;
};

// Plans the CBZ of the finished download `comic_id`: lists its episodes and pictures, takes each
// picture file's size from the file system, its size in pixels and format from the library
// (from the picture itself when the library lacks them), and builds "ComicInfo.xml". Fails with
// the database's error, "not found", "not download finish", "unsafe picture path : <path>" for
// a stored path that leaves the download folder, and "stat <path>: <reason>" for a picture file
// that cannot be examined. Reads the library query by query; any thread.
platform::Result<CbzPlan> PlanComicCbz(App& app, std::string_view comic_id);
// The same over the library `store` and its download folder, for callers that hold no App (the
// LAN server).
platform::Result<CbzPlan> PlanComicCbz(comic_center::Store& store,
                                       const std::string& download_folder,
                                       std::string_view comic_id);

// Called with each picture entry just before its bytes are written.
using CbzPictureHook = std::function<void(const CbzEntry&)>;

// Writes the archive of `plan` into `out` (which it does not close): plan.archive_size bytes.
// Fails with the sink's error, the error of opening or reading a picture file, and
// "<path>: changed size since planned" when a file is no longer of its planned size; what was
// written until then stays written. Any thread; not thread-safe for one sink.
platform::Result<void> WriteComicCbz(const CbzPlan& plan, platform::ByteSink& out,
                                     const CbzPictureHook& before_picture = {});

// The archive of `plan` as a readable stream, built as it is read: yields exactly the bytes
// WriteComicCbz writes, with the same errors, holding one piece (at most a few hundred KiB) at a
// time. `plan` must outlive the stream. Not thread-safe.
class CbzStream final : public platform::ByteSource {
 public:
  explicit CbzStream(const CbzPlan& plan, CbzPictureHook before_picture = {});
  ~CbzStream() override;
  CbzStream(const CbzStream&) = delete;
  CbzStream& operator=(const CbzStream&) = delete;

  platform::Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  class PendingSink;
  std::unique_ptr<PendingSink> pending_;
  std::unique_ptr<cbz_internal::ArchivePump> pump_;
  bool finished_ = false;
};

// One page of "ComicInfo.xml": the picture's length in bytes and its size in pixels (zero when
// unknown).
struct ComicInfoPage {
  uint64_t size = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The "ComicInfo.xml" of `comic` with `pages` in reading order: the ComicInfo 2.0 elements
// Title, Series, Count, Summary, Notes, Year, Month, Day, Writer, Publisher, Genre, PageCount,
// LanguageISO, Manga and Pages in that order, each once, those without a value left out; texts
// escaped and cleared of what XML forbids. UTF-8. Thread-safe.
std::string ComicInfoXml(const comic_center::ComicDownload& comic,
                         std::span<const ComicInfoPage> pages);

// The entry name of a picture: "%04d_%04d" (episode order, rank) and, when the format is known,
// a point and the format name, "jpeg" written as "jpg".
std::string CbzPictureName(int32_t ep_order, int32_t rank, std::string_view format);

}  // namespace tovaki
