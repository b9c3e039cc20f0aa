// The CBZ of one finished download: a ZIP whose first entry is "ComicInfo.xml" (the comic's
// metadata in the ComicInfo form that comic readers take) and whose other entries are the
// pictures in reading order, named "%04d_%04d.<extension>" (episode order, rank) and stored as
// they are, without compression.
//
// Because every entry is stored and every size is known from the files beforehand, the archive's
// exact length is known before its first byte is written: a plan gathers the entries and that
// length; the archive is then written into any sink, or read from a source piece by piece, as a
// server streaming it on the fly needs. Each local header carries its entry's CRC-32 (no data
// descriptors, which streaming readers refuse on stored entries), so a picture is read whole
// before its header is sent, unless the CRC-32 of that very file is remembered from an earlier
// archive (PictureCrcs): then its bytes go from the file into the reader's buffer directly. A
// thread of the stream's own reads the pictures ahead of it to take the CRC-32s not remembered
// yet, so that most pictures are found remembered even in the first archive of a comic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive/stored_zip.h"
#include "platform/archive/stream.h"
#include "platform/base/result.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/records.h"
#include "tovaki/picture_crcs.h"

namespace tovaki {

class App;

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
  // The download's episodes by ascending order.
  std::vector<comic_center::ComicDownloadEp> episodes;
  // "ComicInfo.xml", then the pictures by ascending episode order and rank.
  std::vector<CbzEntry> entries;
  // The exact number of bytes WriteComicCbz writes and CbzStream yields.
  uint64_t archive_size = 0;
  // Where the pictures' CRC-32s are remembered between archives; null: nowhere.
  std::shared_ptr<PictureCrcs> crcs;
};

// Plans the CBZ of the finished download `comic_id`: lists its episodes and pictures, takes each
// picture file's size from the file system, its size in pixels and format from the library
// (from the picture itself when the library lacks them), and builds "ComicInfo.xml". Fails with
// the database's error, "not found", "not download finish", "unsafe picture path : <path>" for
// a stored path that leaves the download folder, and "stat <path>: <reason>" for a picture file
// that cannot be examined. The plan remembers CRC-32s in the context's PictureCrcs. Reads the
// library query by query; any thread.
platform::Result<CbzPlan> PlanComicCbz(App& app, std::string_view comic_id);
// The same over the library `store` and its download folder, remembering CRC-32s in `crcs`
// (null: nowhere), for callers that hold no App (the LAN server).
platform::Result<CbzPlan> PlanComicCbz(comic_center::Store& store,
                                       const std::string& download_folder,
                                       std::string_view comic_id,
                                       std::shared_ptr<PictureCrcs> crcs = nullptr);

// Called with each picture entry just before its bytes are written.
using CbzPictureHook = std::function<void(const CbzEntry&)>;

// Writes the archive of `plan` into `out` (which it does not close): plan.archive_size bytes,
// those CbzStream yields. Fails with the sink's error and CbzStream's; what was written until
// then stays written. Any thread; not thread-safe for one sink.
platform::Result<void> WriteComicCbz(const CbzPlan& plan, platform::ByteSink& out,
                                     const CbzPictureHook& before_picture = {});

// The archive of `plan` as a readable stream, built as it is read, each Read filling the whole
// of `out` but at the end. Holds at most one picture (up to kWholePicture bytes; a larger one
// whose CRC-32 is not remembered is read twice). From its first Read on, when the plan has a
// PictureCrcs, a thread of its own takes the CRC-32s of the pictures ahead of it; destroying the
// stream stops and joins that thread. Fails with the error of opening or reading a
// picture file, "<path>: changed size since planned" when a file is no longer of its planned
// size and "<path>: changed while read" when a large one changed between its two readings; a
// failed stream keeps failing. `plan` must outlive the stream. Not thread-safe.
class CbzStream final : public platform::ByteSource {
 public:
  static constexpr uint64_t kWholePicture = 16 << 20;

  explicit CbzStream(const CbzPlan& plan, CbzPictureHook before_picture = {});
  ~CbzStream() override;
  CbzStream(const CbzStream&) = delete;
  CbzStream& operator=(const CbzStream&) = delete;

  platform::Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  class CrcsAhead;

  platform::Result<void> BeginEntry(size_t index);
  // The CRC-32 of the open picture `index`: remembered (by now, or once the thread ahead has
  // passed it), or taken by reading the picture whole into `held_` or (when large) once more.
  platform::Result<uint32_t> TakeCrc(size_t index);
  // Reads the open picture's next bytes into `out`; at its planned end checks that the file ends
  // too, closes it and returns 0.
  platform::Result<size_t> ReadPicture(std::span<uint8_t> out);
  ssize_t ReadFile(uint8_t* into, size_t size);
  void CloseFile();

  const CbzPlan& plan_;
  CbzPictureHook before_picture_;
  std::unique_ptr<CrcsAhead> ahead_;
  platform::StoredZipRecords zip_;
  size_t next_entry_ = 0;
  bool directory_written_ = false;
  std::optional<platform::Error> failure_;
  // Records waiting to be read: a local header, or the central directory.
  std::vector<uint8_t> records_;
  size_t records_taken_ = 0;
  // The content of the current entry still to be read from memory.
  std::span<const uint8_t> held_;
  std::vector<uint8_t> picture_;
  // The picture read from its file, and what is left of it.
  int fd_ = -1;
  const std::string* path_ = nullptr;
  uint64_t left_ = 0;
  // A large picture read twice: the CRC-32 of its first reading and that of the second so far.
  std::optional<uint32_t> expected_crc_;
  uint32_t running_crc_ = 0;
};

// Reads the archive of a plan at any offset, the bytes CbzStream yields there, without building
// what lies before: content is read from its picture file where it falls; a local header needs
// its picture's CRC-32 (remembered in the plan's PictureCrcs, else taken by reading the file
// whole, and kept there), the central directory every picture's. `plan` must outlive the reader.
// Not thread-safe.
class CbzRandomAccess {
 public:
  explicit CbzRandomAccess(const CbzPlan& plan);

  // Fills `out` from `offset` and answers how many bytes it read: out.size(), fewer only at the
  // archive's end (none from there on). Fails with the error of opening or reading a picture file
  // and "<path>: changed size since planned".
  platform::Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out);

 private:
  platform::Result<uint32_t> Crc(size_t index);
  platform::Result<void> ReadContent(size_t index, uint64_t from, std::span<uint8_t> out);

  const CbzPlan& plan_;
  // Where each entry's local header begins, then where the central directory does.
  std::vector<uint64_t> starts_;
  std::vector<std::optional<uint32_t>> crcs_;
  std::vector<uint8_t> directory_;  // built on first need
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
