/*
 * Test doubles for the two ends of archive writing: a source that answers from a tree in memory
 * and a sink that can run full. Each question to the source goes through Asked first, which logs
 * it and decides whether it fails; only then is the tree read. The tree is held by reference, so
 * it must outlive the source. Two small helpers turn text into bytes and make random UUIDs
 * comparable.
 */
#include "tvz_support.h"

#include <fmt/format.h>

#include <regex>

namespace tvz::testing {

using platform::ErrorKind;
using platform::Result;

// The call is logged before the check, so the failing one is in the log too and the log's size is
// its number. With `fail_at_` 3 the third call fails with "source failed at 3".
Result<> TreeSource::Asked(std::string call) {
  log_.push_back(std::move(call));
  // Equality, not "from here on": a caller that carried on after the failure would get answers
  // again, and its further calls would show in the log.
  if (fail_at_ != 0 && static_cast<int>(log_.size()) == fail_at_) {
    return platform::Failf(ErrorKind::kIo, "source failed at {}", fail_at_);
  }
  return {};
}

// TRY returns the error from Asked at once, so a failing call never touches the tree. The other
// methods follow the same pattern.
Result<ArchiveInfo> TreeSource::LoadArchiveInfo() {
  TRY(Asked("LoadArchiveInfo"));
  return tree_.info;
}

Result<int64_t> TreeSource::CountComics() {
  TRY(Asked("CountComics"));
  return static_cast<int64_t>(tree_.comics.size());
}

Result<OptionalBytes> TreeSource::LoadArchiveCover() {
  TRY(Asked("LoadArchiveCover"));
  return tree_.cover;
}

Result<OptionalBytes> TreeSource::LoadArchiveAuthorAvatar() {
  TRY(Asked("LoadArchiveAuthorAvatar"));
  return tree_.avatar;
}

// Positions count from 0 and index the tree directly, so a caller must stay below the number the
// matching Count method gave.
Result<ComicInfo> TreeSource::LoadComicInfo(int64_t i) {
  TRY(Asked(fmt::format("LoadComicInfo {}", i)));
  return tree_.comics[i].info;
}

Result<OptionalBytes> TreeSource::LoadComicCover(int64_t i, const ComicInfo& comic) {
  // The id comes from the record the caller passed, not from the tree. A caller that passes the
  // wrong record still gets the answer for position `i`, but the log gives it away.
  TRY(Asked(fmt::format("LoadComicCover {} {}", i, comic.id)));
  return tree_.comics[i].cover;
}

Result<OptionalBytes> TreeSource::LoadComicAuthorAvatar(int64_t i, const ComicInfo& comic) {
  TRY(Asked(fmt::format("LoadComicAuthorAvatar {} {}", i, comic.id)));
  return tree_.comics[i].avatar;
}

Result<int64_t> TreeSource::CountVolumes(int64_t i, const ComicInfo& comic) {
  TRY(Asked(fmt::format("CountVolumes {} {}", i, comic.id)));
  return static_cast<int64_t>(tree_.comics[i].volumes.size());
}

Result<VolumeInfo> TreeSource::LoadVolumeInfo(int64_t i, const ComicInfo& comic, int64_t j) {
  TRY(Asked(fmt::format("LoadVolumeInfo {} {} {}", i, comic.id, j)));
  return tree_.comics[i].volumes[j].info;
}

Result<OptionalBytes> TreeSource::LoadVolumeCover(int64_t i, const ComicInfo& comic, int64_t j,
                                                  const VolumeInfo& volume) {
  // Outer levels come first, each as position and id: comic 0 "c" and volume 1 "v" give
  // "LoadVolumeCover 0 c 1 v".
  TRY(Asked(fmt::format("LoadVolumeCover {} {} {} {}", i, comic.id, j, volume.id)));
  return tree_.comics[i].volumes[j].cover;
}

Result<int64_t> TreeSource::CountChapters(int64_t i, const ComicInfo& comic, int64_t j,
                                          const VolumeInfo& volume) {
  TRY(Asked(fmt::format("CountChapters {} {} {} {}", i, comic.id, j, volume.id)));
  return static_cast<int64_t>(tree_.comics[i].volumes[j].chapters.size());
}

Result<ChapterInfo> TreeSource::LoadChapterInfo(int64_t i, const ComicInfo& comic, int64_t j,
                                                const VolumeInfo& volume, int64_t k) {
  // The line ends with a bare position, because the chapter's id is not known to the caller until
  // this call has answered.
  TRY(Asked(fmt::format("LoadChapterInfo {} {} {} {} {}", i, comic.id, j, volume.id, k)));
  return tree_.comics[i].volumes[j].chapters[k].info;
}

Result<int64_t> TreeSource::CountPictures(int64_t i, const ComicInfo& comic, int64_t j,
                                          const VolumeInfo& volume, int64_t k,
                                          const ChapterInfo& chapter) {
  TRY(Asked(
      fmt::format("CountPictures {} {} {} {} {} {}", i, comic.id, j, volume.id, k, chapter.id)));
  return static_cast<int64_t>(tree_.comics[i].volumes[j].chapters[k].pictures.size());
}

Result<PictureInfo> TreeSource::LoadPictureInfo(int64_t i, const ComicInfo& comic, int64_t j,
                                                const VolumeInfo& volume, int64_t k,
                                                const ChapterInfo& chapter, int64_t l) {
  TRY(Asked(fmt::format("LoadPictureInfo {} {} {} {} {} {} {}", i, comic.id, j, volume.id, k,
                        chapter.id, l)));
  return tree_.comics[i].volumes[j].chapters[k].pictures[l].info;
}

Result<OptionalBytes> TreeSource::LoadPictureData(int64_t i, const ComicInfo& comic, int64_t j,
                                                  const VolumeInfo& volume, int64_t k,
                                                  const ChapterInfo& chapter, int64_t l,
                                                  const PictureInfo& picture) {
  // The longest line, with four pairs of position and id, since by now the picture's own record
  // has been loaded as well.
  TRY(Asked(fmt::format("LoadPictureData {} {} {} {} {} {} {} {}", i, comic.id, j, volume.id, k,
                        chapter.id, l, picture.id)));
  return tree_.comics[i].volumes[j].chapters[k].pictures[l].bytes;
}

// Refused writes are counted but leave no bytes behind. With `fail_at_` 2 the first write is kept
// and the second and all later ones fail, as on a disk that stays full.
Result<> FailingSink::Write(std::span<const uint8_t> bytes) {
  ++writes_;
  if (fail_at_ != 0 && writes_ >= fail_at_) return platform::Fail(ErrorKind::kIo, "disk full");
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

// The pattern wants a 4 at the start of the third group and 8, 9, a or b at the start of the
// fourth, in lower case; other UUIDs stay as they are.
std::string WithoutUuids(const std::string& text) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_replace(text, uuid, "<uuid>");
}

// Copies exactly the characters of the view, without a terminating zero.
Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace tvz::testing
