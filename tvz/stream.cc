/*
 * Writes TVZ archives from a source and reads them back. The writer walks the source depth first,
 * stores each image as a scrambled entry under a random name, and meanwhile fills an Archive tree
 * with names, positions and counts; that tree, encoded as JSON, becomes the last entry. Reading
 * the tree goes the other way: the info entry is unscrambled, decoded, then checked against its
 * own arrays and the ZIP directory before a caller gets it. Single entries are read by name
 * without consulting the tree. The forms that take a directory cache share one helper, which
 * repeats a failed read over a freshly read directory.
 */
#include "tvz/stream.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/archive/zip_directory_cache.h"
#include "platform/archive/zip_reader.h"
#include "platform/archive/zip_writer.h"
#include "tvz/info_json.h"
#include "tvz/scramble.h"

namespace tvz {
namespace {

using platform::ErrorKind;
using platform::Fail;
using platform::Failf;
using platform::Result;

// Version-4 UUIDs from the system's secure random source, drawn for many names at a time: one
// system call per name would cost more than the rest of naming an entry.
class EntryNames {
 public:
  // A fresh name; fails when the random source fails.
  Result<std::string> Next() {
    // The pool holds 4096 bytes and a name takes 16, so `used_` lands exactly on the end after 256
    // names and no name straddles a refill.
    if (used_ == pool_.size()) TRY(Refill());
    uint8_t bytes[16];
    std::memcpy(bytes, pool_.data() + used_, sizeof bytes);
    used_ += sizeof bytes;
    // The version goes into the high four bits of byte 6 and the variant into the top two of byte
    // 8: 0xff becomes 0x4f and 0xbf. The other 122 bits stay random.
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    name.reserve(36);
    for (size_t i = 0; i < sizeof bytes; ++i) {
      // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
      // dashes, the 36 characters reserved.
      if (i == 4 || i == 6 || i == 8 || i == 10) name.push_back('-');
      name.push_back(kHex[bytes[i] >> 4]);
      name.push_back(kHex[bytes[i] & 0x0f]);
    }
    return name;
  }

 private:
  // `used_` goes back to 0 only once the whole pool is filled. After a failure it still stands at
  // the end, so the next call refills again and hands out no stale or half-filled bytes.
  Result<> Refill() {
    size_t filled = 0;
    while (filled < pool_.size()) {
      // A request this large may be cut short by a signal, so the loop asks for the rest; EINTR
      // means nothing was delivered yet and the same request is repeated.
      ssize_t count = getrandom(pool_.data() + filled, pool_.size() - filled, 0);
      if (count < 0) {
        if (errno == EINTR) continue;
        return Failf(ErrorKind::kUnavailable, "no secure random bytes: {}", std::strerror(errno));
      }
      filled += static_cast<size_t>(count);
    }
    used_ = 0;
    return {};
  }

  // 256 names' worth; every name takes bytes never used before.
  std::array<uint8_t, 16 * 256> pool_{};
  // Offset of the next unused byte; starting at the end makes the first Next() fill the pool.
  size_t used_ = pool_.size();
};

// Passes an error or a usable count through unchanged. The check has to come before the count is
// cast for resize(), where -1 would turn into the largest size_t.
Result<int64_t> CheckCount(Result<int64_t> count) {
  if (count && *count < 0) return Fail(ErrorKind::kInvalidInput, "TVZ source: negative count");
  return count;
}

// Good for one Run(), since that closes the ZIP. It keeps references to the output and the source,
// which must outlive it.
class Writer {
 public:
  Writer(platform::ByteSink& out, ArchiveSource& source) : zip_(out), source_(source) {}

  Result<> Run() {
    Result<> written = WriteAll();
    // Closing is done even after a failed write; when both fail, the write's error is returned
    // because it came first.
    Result<> closed = zip_.Close();
    if (!written) return written;
    return closed;
  }

 private:
  // Writes `bytes`, when present, as a new image entry and returns its name; "" otherwise.
  Result<std::string> WriteImage(OptionalBytes bytes) {
    // Only an absent image yields the empty path. A present block of zero bytes still gets a name
    // and an entry.
    if (!bytes) return std::string();
    std::string name = TRY(names_.Next());
    TRY(WriteEntry(name, platform::Compression::Deflate(platform::kDeflateStoredBlocks), *bytes));
    return name;
  }

  // Scrambles the caller's buffer in place, so `bytes` no longer holds the plain content
  // afterwards. The length is unchanged, which keeps the size given to Begin() right.
  Result<> WriteEntry(std::string_view name, platform::Compression compression, Bytes& bytes) {
    platform::ByteSink* entry = TRY(zip_.Begin(name, compression, bytes.size()));
    Scramble(bytes);
    return entry->Write(bytes);
  }

  Result<> WriteAll() {
    Archive archive;
    archive.info = TRY(source_.LoadArchiveInfo());
    const int64_t comic_count = TRY(CheckCount(source_.CountComics()));
    archive.comic_count = comic_count;
    // Sized once, before any element is filled: the references taken below (`comic`, `ci`, and
    // likewise at the deeper levels) would dangle if a vector grew during the walk.
    archive.comics.resize(static_cast<size_t>(comic_count));
    archive.cover_path = TRY(WriteImage(TRY(source_.LoadArchiveCover())));
    archive.author_avatar_path = TRY(WriteImage(TRY(source_.LoadArchiveAuthorAvatar())));

    for (int64_t i = 0; i < comic_count; ++i) {
      Comic& comic = archive.comics[static_cast<size_t>(i)];
      comic.info = TRY(source_.LoadComicInfo(i));
      comic.idx = i;
      const ComicInfo& ci = comic.info;
      comic.cover_path = TRY(WriteImage(TRY(source_.LoadComicCover(i, ci))));
      comic.author_avatar_path = TRY(WriteImage(TRY(source_.LoadComicAuthorAvatar(i, ci))));
      const int64_t volume_count = TRY(CheckCount(source_.CountVolumes(i, ci)));
      comic.volumes.resize(static_cast<size_t>(volume_count));
      comic.volumes_count += volume_count;
      archive.volumes_count += volume_count;

      for (int64_t j = 0; j < volume_count; ++j) {
        Volume& volume = comic.volumes[static_cast<size_t>(j)];
        volume.info = TRY(source_.LoadVolumeInfo(i, ci, j));
        volume.idx = j;
        const VolumeInfo& vi = volume.info;
        volume.cover_path = TRY(WriteImage(TRY(source_.LoadVolumeCover(i, ci, j, vi))));
        const int64_t chapter_count = TRY(CheckCount(source_.CountChapters(i, ci, j, vi)));
        volume.chapters.resize(static_cast<size_t>(chapter_count));
        // Each count is added to its own level and every level above, all starting from 0. Volumes
        // of 3 and 4 chapters leave 3 and 4 in the volumes and 7 in their comic.
        volume.chapter_count += chapter_count;
        comic.chapter_count += chapter_count;
        archive.chapter_count += chapter_count;

        for (int64_t k = 0; k < chapter_count; ++k) {
          Chapter& chapter = volume.chapters[static_cast<size_t>(k)];
          chapter.info = TRY(source_.LoadChapterInfo(i, ci, j, vi, k));
          chapter.idx = k;
          const ChapterInfo& hi = chapter.info;
          const int64_t picture_count = TRY(CheckCount(source_.CountPictures(i, ci, j, vi, k, hi)));
          chapter.pictures.resize(static_cast<size_t>(picture_count));
          chapter.picture_count += picture_count;
          volume.picture_count += picture_count;
          comic.picture_count += picture_count;
          archive.picture_count += picture_count;

          for (int64_t l = 0; l < picture_count; ++l) {
            Picture& picture = chapter.pictures[static_cast<size_t>(l)];
            picture.info = TRY(source_.LoadPictureInfo(i, ci, j, vi, k, hi, l));
            picture.idx = l;
            // The tree keeps only the entry's name, not the picture's bytes, so it stays small
            // however large the images are.
            picture.picture_path =
                TRY(WriteImage(TRY(source_.LoadPictureData(i, ci, j, vi, k, hi, l, picture.info))));
          }
        }
      }
    }

    // Encoding has to wait until here, as the paths and totals are complete only after the last
    // image is written.
    const std::string json = EncodeArchiveJson(archive);
    // A mutable copy, because WriteEntry scrambles what it is given.
    Bytes info(json.begin(), json.end());
    return WriteEntry(kInfoEntryName,
                      platform::Compression::Deflate(platform::kDeflateDefaultLevel), info);
  }

  platform::ZipWriter zip_;
  ArchiveSource& source_;
  EntryNames names_;
};

// Checks what the writer guarantees of every archive, so that readers can trust the counts.
class InfoChecker {
 public:
  explicit InfoChecker(const platform::ZipReader& zip) : zip_(zip) {}

  // Stops at the first mismatch. A child's count is checked against its array or its own sum
  // before it is added to the parent's sum, so the sums are built from real array lengths and not
  // from numbers the file merely claims.
  Result<> Check(const Archive& archive) {
    TRY(Path(archive.cover_path, "cover_path"));
    TRY(Path(archive.author_avatar_path, "author_avatar_path"));
    TRY(Count(archive.comic_count, archive.comics.size(), "comic_count", "comics"));
    int64_t volumes = 0;
    int64_t chapters = 0;
    int64_t pictures = 0;
    for (size_t i = 0; i < archive.comics.size(); ++i) {
      const Comic& comic = archive.comics[i];
      // Position text for error messages; the deeper levels extend it, giving for example
      // "comics[0].volumes[2].chapters[1].pictures[7]".
      const std::string at = fmt::format("comics[{}]", i);
      TRY(Index(comic.idx, i, at));
      TRY(Path(comic.cover_path, at + ".cover_path"));
      TRY(Path(comic.author_avatar_path, at + ".author_avatar_path"));
      TRY(Count(comic.volumes_count, comic.volumes.size(), at + ".volumes_count", "volumes"));
      int64_t comic_chapters = 0;
      int64_t comic_pictures = 0;
      for (size_t j = 0; j < comic.volumes.size(); ++j) {
        const Volume& volume = comic.volumes[j];
        const std::string vat = fmt::format("{}.volumes[{}]", at, j);
        TRY(Index(volume.idx, j, vat));
        TRY(Path(volume.cover_path, vat + ".cover_path"));
        TRY(Count(volume.chapter_count, volume.chapters.size(), vat + ".chapter_count",
                  "chapters"));
        int64_t volume_pictures = 0;
        for (size_t k = 0; k < volume.chapters.size(); ++k) {
          const Chapter& chapter = volume.chapters[k];
          const std::string cat = fmt::format("{}.chapters[{}]", vat, k);
          TRY(Index(chapter.idx, k, cat));
          TRY(Path(chapter.cover_path, cat + ".cover_path"));
          TRY(Count(chapter.picture_count, chapter.pictures.size(), cat + ".picture_count",
                    "pictures"));
          for (size_t l = 0; l < chapter.pictures.size(); ++l) {
            const Picture& picture = chapter.pictures[l];
            const std::string pat = fmt::format("{}.pictures[{}]", cat, l);
            TRY(Index(picture.idx, l, pat));
            TRY(Path(picture.picture_path, pat + ".picture_path"));
          }
          volume_pictures += chapter.picture_count;
        }
        // Chapters of 20 and 22 pictures require a volume total of 42; anything else fails here,
        // before the total enters the comic's sum.
        TRY(Total(volume.picture_count, volume_pictures, vat + ".picture_count"));
        comic_chapters += volume.chapter_count;
        comic_pictures += volume.picture_count;
      }
      TRY(Total(comic.chapter_count, comic_chapters, at + ".chapter_count"));
      TRY(Total(comic.picture_count, comic_pictures, at + ".picture_count"));
      volumes += comic.volumes_count;
      chapters += comic.chapter_count;
      pictures += comic.picture_count;
    }
    TRY(Total(archive.volumes_count, volumes, "volumes_count"));
    TRY(Total(archive.chapter_count, chapters, "chapter_count"));
    TRY(Total(archive.picture_count, pictures, "picture_count"));
    return {};
  }

 private:
  static Result<> Count(int64_t count, size_t length, std::string_view where,
                        std::string_view array) {
    // Compared as signed numbers, so a negative count from the JSON matches no length.
    if (count == static_cast<int64_t>(length)) return {};
    return Failf(ErrorKind::kInvalidInput, "TVZ-INFO: {} is {} but {} holds {}", where, count,
                 array, length);
  }

  static Result<> Total(int64_t total, int64_t sum, std::string_view where) {
    if (total == sum) return {};
    return Failf(ErrorKind::kInvalidInput, "TVZ-INFO: {} is {} but the level below adds up to {}",
                 where, total, sum);
  }

  // Requiring idx to equal the position rules out gaps, duplicates and reordering: 0, 1, 1 fails
  // at position 2.
  static Result<> Index(int64_t idx, size_t position, std::string_view where) {
    if (idx == static_cast<int64_t>(position)) return {};
    return Failf(ErrorKind::kInvalidInput, "TVZ-INFO: {}.idx is {}", where, idx);
  }

  // An empty path means no image and passes. The name rule is tested before the lookup, so a
  // malformed name is refused even if the ZIP has an entry called that.
  Result<> Path(const std::string& path, std::string_view where) const {
    if (path.empty()) return {};
    if (!IsValidEntryName(path)) {
      return Failf(ErrorKind::kInvalidInput, "TVZ-INFO: {} is a bad entry name \"{}\"", where,
                   path);
    }
    if (zip_.Find(path) == nullptr) {
      return Failf(ErrorKind::kInvalidInput, "TVZ-INFO: {} names a missing entry \"{}\"", where,
                   path);
    }
    return {};
  }

  const platform::ZipReader& zip_;
};

Result<Archive> ReadArchive(const platform::ZipReader& zip) {
  Bytes info = TRY(zip.ReadWhole(kInfoEntryName, kMaxInfoSize));
  // Exclusive-or undoes itself, so the call that scrambles also restores the text; decoding must
  // come after it.
  Scramble(info);
  Archive archive = TRY(
      DecodeArchiveJson(std::string_view(reinterpret_cast<const char*>(info.data()), info.size())));
  // The decoder accepts missing keys and checks no invariants, so disagreeing counts and unknown
  // paths are caught only here.
  TRY(InfoChecker(zip).Check(archive));
  return archive;
}

Result<> CheckEntryName(std::string_view name) {
  if (IsValidEntryName(name)) return {};
  return Failf(ErrorKind::kInvalidInput, "bad entry name \"{}\"", name);
}

Result<Bytes> ReadEntry(const platform::ZipReader& zip, std::string_view name,
                        uint64_t image_limit = kMaxImageSize) {
  // `image_limit` can lower the image bound but not raise it: 1 GiB is cut to 256 MiB. The info
  // entry keeps its own bound whatever limit the caller gave.
  Bytes bytes = TRY(zip.ReadWhole(
      name, name == kInfoEntryName ? kMaxInfoSize : std::min(image_limit, kMaxImageSize)));
  Scramble(bytes);
  return bytes;
}

// Reads with `read` over the directory `directories` kept of the file, and once more over one
// read now when that fails: a file rewritten since may still look like the one it kept.
template <typename Read>
auto ThroughCache(const std::string& path, platform::ZipDirectoryCache& directories, Read read)
    -> decltype(read(std::declval<const platform::ZipReader&>())) {
  // A failure to open is returned at once; only a failed read leads to the second attempt.
  const platform::ZipReader zip = TRY(directories.Open(path));
  auto result = read(zip);
  // If the directory was read just now, a second attempt would meet the same failure, so the error
  // stands.
  if (result || !zip.reused_directory()) return result;
  return read(TRY(directories.Reopen(path)));
}

}  // namespace

// Tests one slash-separated element per pass. For "a/../b", "a" passes and ".." is refused; "/a",
// "a//b" and "a/" each fail on an empty element.
bool IsValidEntryName(std::string_view name) {
  if (name.empty()) return false;
  while (true) {
    const size_t slash = name.find('/');
    const std::string_view element = name.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    // After a trailing slash this leaves an empty name, which the next pass refuses as an empty
    // element.
    name.remove_prefix(slash + 1);
  }
}

Result<> WriteTvz(platform::ByteSink& out, ArchiveSource& source) {
  return Writer(out, source).Run();
}

Result<Archive> ReadTvzArchive(const std::string& path) {
  return ReadArchive(TRY(platform::ZipReader::OpenFile(path)));
}

Result<Archive> ReadTvzArchive(const std::string& path, platform::ZipDirectoryCache& directories) {
  return ThroughCache(path, directories, ReadArchive);
}

Result<Bytes> ReadTvzPath(const std::string& path, std::string_view name) {
  TRY(CheckEntryName(name));
  return ReadEntry(TRY(platform::ZipReader::OpenFile(path)), name);
}

Result<Bytes> ReadTvzPath(const std::string& path, std::string_view name,
                          platform::ZipDirectoryCache& directories, uint64_t limit) {
  // Checked outside ThroughCache, so a bad name is not mistaken for a stale directory and causes
  // no reopening.
  TRY(CheckEntryName(name));
  // The lambda holds a view of `name`, which is enough because ThroughCache runs it at most twice,
  // both before returning.
  return ThroughCache(path, directories, [name, limit](const platform::ZipReader& zip) {
    return ReadEntry(zip, name, limit);
  });
}

}  // namespace tvz
