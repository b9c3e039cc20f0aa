// TVZ archives: a ZIP whose entries are scrambled, one per image (named by a fresh random UUID)
// and the info entry "TVZ-INFO", last, holding the whole tree of records as compact JSON. The
// writer asks a source for the content level by level; the readers open the file anew on every
// call and keep nothing of their own (a caller may lend them a cache of central directories).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive/stream.h"
#include "platform/archive/zip_directory_cache.h"
#include "platform/base/result.h"
#include "tvz/records.h"

namespace tvz {

inline constexpr std::string_view kInfoEntryName = "TVZ-INFO";
// The info entry is refused past this size, before it is read.
inline constexpr uint64_t kMaxInfoSize = uint64_t{64} << 20;
// An image entry is refused past this size, before it is read.
inline constexpr uint64_t kMaxImageSize = uint64_t{256} << 20;

using Bytes = std::vector<uint8_t>;
// An image's bytes, or nothing when the image has none (a present block may be empty).
using OptionalBytes = std::optional<Bytes>;

// What WriteTvz writes, asked level by level. Every operation receives the positions (from 0)
// and info records of all enclosing levels; an error ends the writing with that error.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;

  virtual platform::Result<ArchiveInfo> LoadArchiveInfo() = 0;
  virtual platform::Result<int64_t> CountComics() = 0;
  virtual platform::Result<OptionalBytes> LoadArchiveCover() = 0;
  virtual platform::Result<OptionalBytes> LoadArchiveAuthorAvatar() = 0;

  virtual platform::Result<ComicInfo> LoadComicInfo(int64_t i) = 0;
  virtual platform::Result<OptionalBytes> LoadComicCover(int64_t i, const ComicInfo& comic) = 0;
  virtual platform::Result<OptionalBytes> LoadComicAuthorAvatar(int64_t i,
                                                                const ComicInfo& comic) = 0;
  virtual platform::Result<int64_t> CountVolumes(int64_t i, const ComicInfo& comic) = 0;

  virtual platform::Result<VolumeInfo> LoadVolumeInfo(int64_t i, const ComicInfo& comic,
                                                      int64_t j) = 0;
  virtual platform::Result<OptionalBytes> LoadVolumeCover(int64_t i, const ComicInfo& comic,
                                                          int64_t j, const VolumeInfo& volume) = 0;
  virtual platform::Result<int64_t> CountChapters(int64_t i, const ComicInfo& comic, int64_t j,
                                                  const VolumeInfo& volume) = 0;

  virtual platform::Result<ChapterInfo> LoadChapterInfo(int64_t i, const ComicInfo& comic,
                                                        int64_t j, const VolumeInfo& volume,
                                                        int64_t k) = 0;
  virtual platform::Result<int64_t> CountPictures(int64_t i, const ComicInfo& comic, int64_t j,
                                                  const VolumeInfo& volume, int64_t k,
                                                  const ChapterInfo& chapter) = 0;

  virtual platform::Result<PictureInfo> LoadPictureInfo(int64_t i, const ComicInfo& comic,
                                                        int64_t j, const VolumeInfo& volume,
                                                        int64_t k, const ChapterInfo& chapter,
                                                        int64_t l) = 0;
  virtual platform::Result<OptionalBytes> LoadPictureData(int64_t i, const ComicInfo& comic,
                                                          int64_t j, const VolumeInfo& volume,
                                                          int64_t k, const ChapterInfo& chapter,
                                                          int64_t l,
                                                          const PictureInfo& picture) = 0;
};

// Writes a complete TVZ archive into `out` (which it does not close), asking `source` on the
// calling thread in the format's order: the archive's info, count, cover and avatar; then per
// comic its info, cover, avatar and volume count; per volume its info, cover and chapter count;
// per chapter its info and picture count; per picture its info and bytes. Images are Deflate
// entries at the level for pictures, the info entry at the text level. The first error of the
// source or the output ends it: the archive is still closed, holding the entries written so
// far without "TVZ-INFO", and the error is returned. A failure to write the central directory
// is returned as well. A count below 0 fails with "TVZ source: negative count".
platform::Result<> WriteTvz(platform::ByteSink& out, ArchiveSource& source);

// The archive record of the TVZ file at `path`, from its unscrambled "TVZ-INFO". Fails with the
// file's error, the ZIP reader's (a missing or damaged info entry, one past kMaxInfoSize), the
// JSON's, or "TVZ-INFO: ..." when counts, totals or idx disagree with the arrays or a path
// breaks the entry-name rule or names no entry. Thread-safe; each call opens the file anew.
platform::Result<Archive> ReadTvzArchive(const std::string& path);
// The same over the central directory `directories` keeps of the file when it still is the file
// the directory was read from; a read that fails over a kept directory is made again over one
// read now, so the results are those of the call above.
platform::Result<Archive> ReadTvzArchive(const std::string& path,
                                         platform::ZipDirectoryCache& directories);

// The unscrambled bytes of the entry `name` of the TVZ file at `path` ("TVZ-INFO" gives the JSON
// text). `name` must be relative and slash-separated without empty, "." or ".." elements, or
// the call fails with "bad entry name \"<name>\"" before the file is opened. Other failures are
// the file's and the ZIP reader's. Thread-safe; each call opens the file anew.
platform::Result<Bytes> ReadTvzPath(const std::string& path, std::string_view name);
// The same over the central directory `directories` keeps of the file, as ReadTvzArchive's
// second form: a call's cost then does not grow with the archive's entries. An image entry past
// `limit` bytes (at most kMaxImageSize) fails with "zip entry \"<name>\" is larger than
// <limit> bytes".
platform::Result<Bytes> ReadTvzPath(const std::string& path, std::string_view name,
                                    platform::ZipDirectoryCache& directories,
                                    uint64_t limit = kMaxImageSize);

// Whether `name` follows the entry-name rule of ReadTvzPath.
bool IsValidEntryName(std::string_view name);

}  // namespace tvz
