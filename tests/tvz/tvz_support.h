// A source over a tree held in memory that logs every question it is asked and can fail the
// N-th, and helpers to look into written archives.
#pragma once

#include <string>
#include <vector>

#include "platform/archive/stream.h"
#include "tvz/records.h"
#include "tvz/stream.h"

namespace tvz::testing {

struct TreePicture {
  PictureInfo info;
  OptionalBytes bytes;
};
struct TreeChapter {
  ChapterInfo info;
  std::vector<TreePicture> pictures;
};
struct TreeVolume {
  VolumeInfo info;
  OptionalBytes cover;
  std::vector<TreeChapter> chapters;
};
struct TreeComic {
  ComicInfo info;
  OptionalBytes cover;
  OptionalBytes avatar;
  std::vector<TreeVolume> volumes;
};
struct Tree {
  ArchiveInfo info;
  OptionalBytes cover;
  OptionalBytes avatar;
  std::vector<TreeComic> comics;
};

// Answers from `tree`; logs each call as its name followed by the positions and the ids of the
// info records it received; the `fail_at`-th call (from 1; 0 never) fails with
// "source failed at <n>".
class TreeSource final : public ArchiveSource {
 public:
  explicit TreeSource(const Tree& tree, int fail_at = 0) : tree_(tree), fail_at_(fail_at) {}
  const std::vector<std::string>& log() const { return log_; }

  platform::Result<ArchiveInfo> LoadArchiveInfo() override;
  platform::Result<int64_t> CountComics() override;
  platform::Result<OptionalBytes> LoadArchiveCover() override;
  platform::Result<OptionalBytes> LoadArchiveAuthorAvatar() override;
  platform::Result<ComicInfo> LoadComicInfo(int64_t i) override;
  platform::Result<OptionalBytes> LoadComicCover(int64_t i, const ComicInfo& comic) override;
  platform::Result<OptionalBytes> LoadComicAuthorAvatar(int64_t i, const ComicInfo& comic) override;
  platform::Result<int64_t> CountVolumes(int64_t i, const ComicInfo& comic) override;
  platform::Result<VolumeInfo> LoadVolumeInfo(int64_t i, const ComicInfo& comic,
                                              int64_t j) override;
  platform::Result<OptionalBytes> LoadVolumeCover(int64_t i, const ComicInfo& comic, int64_t j,
                                                  const VolumeInfo& volume) override;
  platform::Result<int64_t> CountChapters(int64_t i, const ComicInfo& comic, int64_t j,
                                          const VolumeInfo& volume) override;
  platform::Result<ChapterInfo> LoadChapterInfo(int64_t i, const ComicInfo& comic, int64_t j,
                                                const VolumeInfo& volume, int64_t k) override;
  platform::Result<int64_t> CountPictures(int64_t i, const ComicInfo& comic, int64_t j,
                                          const VolumeInfo& volume, int64_t k,
                                          const ChapterInfo& chapter) override;
  platform::Result<PictureInfo> LoadPictureInfo(int64_t i, const ComicInfo& comic, int64_t j,
                                                const VolumeInfo& volume, int64_t k,
                                                const ChapterInfo& chapter, int64_t l) override;
  platform::Result<OptionalBytes> LoadPictureData(int64_t i, const ComicInfo& comic, int64_t j,
                                                  const VolumeInfo& volume, int64_t k,
                                                  const ChapterInfo& chapter, int64_t l,
                                                  const PictureInfo& picture) override;

 private:
  // Logs the call; fails when it is the one to fail.
  platform::Result<> Asked(std::string call);

  const Tree& tree_;
  int fail_at_;
  std::vector<std::string> log_;
};

// Fails every write from the `fail_at`-th on (from 1; 0 never) with "disk full".
class FailingSink final : public platform::ByteSink {
 public:
  explicit FailingSink(int fail_at) : fail_at_(fail_at) {}
  platform::Result<> Write(std::span<const uint8_t> bytes) override;
  using ByteSink::Write;
  int writes() const { return writes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  int fail_at_;
  int writes_ = 0;
  std::vector<uint8_t> bytes_;
};

// `text` with every version-4 UUID replaced by "<uuid>".
std::string WithoutUuids(const std::string& text);

Bytes BytesOf(std::string_view text);

}  // namespace tvz::testing
