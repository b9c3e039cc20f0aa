// The records of a TVZ archive: the tree of comics, volumes, chapters and pictures that the info
// entry "TVZ-INFO" holds, each level's info record inlined into its element. All integers are
// signed 64-bit, times Unix seconds, texts UTF-8; paths name entries of the archive or are empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tvz {

struct ArchiveInfo {
  std::string name;
  std::string author;
  std::string description;

  bool operator==(const ArchiveInfo&) const = default;
};

struct ComicInfo {
  std::string id;
  std::string title;
  // Absent lists are written as null.
  std::optional<std::vector<std::string>> categories;
  std::optional<std::vector<std::string>> tags;
  std::string author_id;
  std::string author;
  int64_t updated_at = 0;
  int64_t created_at = 0;
  std::string description;
  std::string chinese_team;
  bool finished = false;

  bool operator==(const ComicInfo&) const = default;
};

struct VolumeInfo {
  std::string id;
  std::string title;
  int64_t updated_at = 0;
  int64_t created_at = 0;

  bool operator==(const VolumeInfo&) const = default;
};

struct ChapterInfo {
  std::string id;
  std::string title;
  int64_t updated_at = 0;
  int64_t created_at = 0;

  bool operator==(const ChapterInfo&) const = default;
};

struct PictureInfo {
  std::string id;
  std::string title;
  int64_t width = 0;
  int64_t height = 0;
  std::string format;  // as the decoders name it: jpeg, png, ...

  bool operator==(const PictureInfo&) const = default;
};

struct Picture {
  PictureInfo info;
  std::string picture_path;  // empty when the picture has no bytes in the archive
  int64_t idx = 0;

  bool operator==(const Picture&) const = default;
};

struct Chapter {
  ChapterInfo info;
  std::string cover_path;  // always empty: chapters have no cover
  std::vector<Picture> pictures;
  int64_t picture_count = 0;
  int64_t idx = 0;

  bool operator==(const Chapter&) const = default;
};

struct Volume {
  VolumeInfo info;
  std::string cover_path;
  std::vector<Chapter> chapters;
  int64_t chapter_count = 0;
  int64_t picture_count = 0;
  int64_t idx = 0;

  bool operator==(const Volume&) const = default;
};

struct Comic {
  ComicInfo info;
  std::string cover_path;
  std::string author_avatar_path;
  std::vector<Volume> volumes;
  int64_t volumes_count = 0;
  int64_t chapter_count = 0;
  int64_t picture_count = 0;
  int64_t idx = 0;

  bool operator==(const Comic&) const = default;
};

struct Archive {
  ArchiveInfo info;
  std::string cover_path;
  std::string author_avatar_path;
  std::vector<Comic> comics;
  int64_t comic_count = 0;
  // Totals over the whole archive.
  int64_t volumes_count = 0;
  int64_t chapter_count = 0;
  int64_t picture_count = 0;

  bool operator==(const Archive&) const = default;
};

}  // namespace tvz
