#include "tovaki/tvz.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/archive/stream.h"
#include "platform/base/path.h"
#include "platform/data/json.h"
#include "platform/net/crypto.h"
#include "tovaki/app.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/database/tvz_center/tvz_center.h"
#include "tovaki/download_files.h"
#include "tovaki/export_package.h"
#include "tovaki/method_table.h"
#include "tovaki/utils/file.h"
#include "tvz/info_json.h"
#include "tvz/stream.h"

namespace tovaki {
namespace {

using platform::ErrorKind;
using platform::Result;
using tvz::OptionalBytes;

std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string TvzOutputName(std::string_view name,
                          const std::vector<comic_center::ComicDownload>& found) {
  if (const std::string_view given = Trimmed(name); !given.empty()) {
    return utils::ReasonableFileName(given) + ".tvz";
  }
  if (found.size() == 1) {
    return utils::ReasonableFileName(found[0].title) + "-" + ExportStamp() + ".tvz";
  }
  return ExportStamp() + ".tvz";
}

// The bytes of the file at `relative` below the download folder, or nothing when it is empty,
// leads outside the folder or does not read.
OptionalBytes DownloadedBytes(App& app, std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  const std::optional<std::string> path = JoinInside(app.folders().download, {relative});
  if (!path) return std::nullopt;
  auto bytes = ReadFileBytes(*path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Result<std::optional<std::vector<std::string>>> TextArray(std::string_view column) {
  return platform::ParseJson<std::optional<std::vector<std::string>>>(
      column, platform::JsonMode::kInterface);
}

// The library's downloads as an archive source, query by query.
class DownloadSource final : public tvz::ArchiveSource {
 public:
  DownloadSource(App& app, std::vector<comic_center::ComicDownload> comics)
      : app_(app), comics_(std::move(comics)) {}

  Result<tvz::ArchiveInfo> LoadArchiveInfo() override { return tvz::ArchiveInfo{}; }
  Result<int64_t> CountComics() override { return static_cast<int64_t>(comics_.size()); }
  Result<OptionalBytes> LoadArchiveCover() override { return std::nullopt; }
  Result<OptionalBytes> LoadArchiveAuthorAvatar() override { return std::nullopt; }

  Result<tvz::ComicInfo> LoadComicInfo(int64_t i) override {
    const comic_center::ComicDownload& comic = comics_[i];
    tvz::ComicInfo info;
    info.id = comic.id;
    info.title = comic.title;
    info.categories = TRY(TextArray(comic.categories));
    info.tags = TRY(TextArray(comic.tags));
    info.author = comic.author;
    info.updated_at = comic.updated_at.UnixSeconds();
    info.created_at = comic.created_at.UnixSeconds();
    info.description = comic.description;
    info.chinese_team = comic.chinese_team;
    info.finished = comic.finished;
    return info;
  }
  Result<OptionalBytes> LoadComicCover(int64_t i, const tvz::ComicInfo&) override {
    return DownloadedBytes(app_, comics_[i].thumb_local_path);
  }
  Result<OptionalBytes> LoadComicAuthorAvatar(int64_t, const tvz::ComicInfo&) override {
    return std::nullopt;
  }
  Result<int64_t> CountVolumes(int64_t, const tvz::ComicInfo&) override { return 1; }

  Result<tvz::VolumeInfo> LoadVolumeInfo(int64_t, const tvz::ComicInfo&, int64_t) override {
    return tvz::VolumeInfo{};
  }
  Result<OptionalBytes> LoadVolumeCover(int64_t, const tvz::ComicInfo&, int64_t,
                                        const tvz::VolumeInfo&) override {
    return std::nullopt;
  }
  Result<int64_t> CountChapters(int64_t i, const tvz::ComicInfo&, int64_t,
                                const tvz::VolumeInfo&) override {
    return comic_center::DownloadEpCountByComicId(app_.comic_center(), comics_[i].id);
  }

  Result<tvz::ChapterInfo> LoadChapterInfo(int64_t i, const tvz::ComicInfo&, int64_t,
                                           const tvz::VolumeInfo&, int64_t k) override {
    const comic_center::ComicDownloadEp ep =
        TRY(comic_center::DownloadEpCountByComicIdOffset(app_.comic_center(), comics_[i].id, k));
    tvz::ChapterInfo info;
    info.id = ep.id;
    info.title = ep.title;
    info.updated_at = ep.updated_at.UnixSeconds();
    info.created_at = info.updated_at;
    return info;
  }
  Result<int64_t> CountPictures(int64_t, const tvz::ComicInfo&, int64_t, const tvz::VolumeInfo&,
                                int64_t, const tvz::ChapterInfo& chapter) override {
    return comic_center::DownloadPictureCountByEpId(app_.comic_center(), chapter.id);
  }

  Result<tvz::PictureInfo> LoadPictureInfo(int64_t, const tvz::ComicInfo&, int64_t,
                                           const tvz::VolumeInfo&, int64_t,
                                           const tvz::ChapterInfo& chapter, int64_t l) override {
    const comic_center::ComicDownloadPicture picture =
        TRY(comic_center::DownloadPictureByEpIdOffset(app_.comic_center(), chapter.id, l));
    tvz::PictureInfo info;
    info.id = picture.id;
    info.width = picture.width;
    info.height = picture.height;
    info.format = picture.format;
    return info;
  }
  Result<OptionalBytes> LoadPictureData(int64_t i, const tvz::ComicInfo&, int64_t,
                                        const tvz::VolumeInfo&, int64_t k,
                                        const tvz::ChapterInfo& chapter, int64_t l,
                                        const tvz::PictureInfo&) override {
    const comic_center::ComicDownloadPicture picture =
        TRY(comic_center::DownloadPictureByEpIdOffset(app_.comic_center(), chapter.id, l));
    OptionalBytes bytes = DownloadedBytes(app_, picture.local_path);
    if (bytes) onEvent(app_, "EXPORT", fmt::format("正在导出 COM:{} CPT:{} PIC:{}", i, k, l));
    return bytes;
  }

 private:
  App& app_;
  const std::vector<comic_center::ComicDownload> comics_;
};

// Writes the archive under a temporary name beside `path` and renames it there on success,
// refusing to replace anything ("exists"); a failure leaves nothing behind.
Result<void> WriteArchive(const std::string& path, tvz::ArchiveSource& source) {
  PendingOutput output = TRY(PendingOutput::Create(path, PendingOutput::Kind::kFile, 0600));
  TRY(tvz::WriteTvz(output.file(), source));
  return output.Commit();
}

// ---- reading in place ----

struct LoadTvzFileParams {
  std::string tvz_path;
  std::string path;
  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{Field{"tvzPath", "", &LoadTvzFileParams::tvz_path},
                      Field{"path", "", &LoadTvzFileParams::path}};
  }
};

struct ViewTvzParams {
  std::string file_name;
  std::string file_path;
  std::string comic_id;
  std::string comic_title;
  std::string ep_id;
  std::string ep_title;
  int32_t picture_rank = 0;
  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{Field{"fileName", "", &ViewTvzParams::file_name},
                      Field{"filePath", "", &ViewTvzParams::file_path},
                      Field{"comicId", "", &ViewTvzParams::comic_id},
                      Field{"comicTitle", "", &ViewTvzParams::comic_title},
                      Field{"epId", "", &ViewTvzParams::ep_id},
                      Field{"epTitle", "", &ViewTvzParams::ep_title},
                      Field{"pictureRank", "", &ViewTvzParams::picture_rank}};
  }
};

Result<std::string> TvzInfo(App& app, std::string_view path) {
  return tvz::EncodeArchiveJson(TRY(tvz::ReadTvzArchive(std::string(path), app.tvz_directories())));
}

Result<std::string> LoadTvzFile(App& app, const LoadTvzFileParams& params) {
  return platform::crypto::Base64Encode(
      TRY(tvz::ReadTvzPath(params.tvz_path, params.path, app.tvz_directories())));
}

Result<void> ViewTvz(App& app, const ViewTvzParams& params) {
  return tvz_center::ViewTvz(app.tvz_center(), params.file_name, params.file_path);
}

Result<void> ViewTvzComic(App& app, const ViewTvzParams& params) {
  return tvz_center::ViewTvzComic(app.tvz_center(), params.file_name, params.file_path,
                                  params.comic_id, params.comic_title);
}

Result<void> ViewTvzEpAndPicture(App& app, const ViewTvzParams& params) {
  return tvz_center::ViewEpAndPicture(app.tvz_center(), params.file_name, params.file_path,
                                      params.comic_id, params.comic_title, params.picture_rank,
                                      params.ep_id, params.ep_title);
}

Result<std::string> TvzComicViewLogs(App& app, std::string_view file_name) {
  return platform::ToJson(TRY(tvz_center::ComicViewLogs(app.tvz_center(), file_name)));
}

Result<std::string> TvzComicViewLogByTvzNameAndId(App& app, const ViewTvzParams& params) {
  return platform::ToJson(TRY(
      tvz_center::ComicViewLogByTvzNameAndId(app.tvz_center(), params.file_name, params.comic_id)));
}

}  // namespace

Result<void> exportComicDownloadToTvz(App& app, const ExportTvzParams& params) {
  std::vector<comic_center::ComicDownload> found =
      TRY(comic_center::FindComicDownloadByIdArray(app.comic_center(), params.comic_ids));
  const std::string name = TvzOutputName(params.name, found);
  if (found.empty()) return platform::Fail(ErrorKind::kNotFound, "not found comics");
  const std::string path = platform::JoinPath({params.dir, name});
  std::fprintf(stderr, "DIR : %s\n", path.c_str());
  if (TRY(utils::Exists(path))) return platform::Fail(ErrorKind::kExists, "exists");
  DownloadSource source(app, std::move(found));
  return WriteArchive(path, source);
}

std::vector<MethodRow> TvzMethods() {
  return {
      {"exportComicDownloadToTvz", forms::Json<ExportTvzParams>(exportComicDownloadToTvz)},
      {"tvzInfo", forms::Text(TvzInfo)},
      {"loadTvzFile", forms::Json<LoadTvzFileParams>(LoadTvzFile)},
      {"viewTvz", forms::Json<ViewTvzParams>(ViewTvz)},
      {"viewTvzComic", forms::Json<ViewTvzParams>(ViewTvzComic)},
      {"viewTvzEpAndPicture", forms::Json<ViewTvzParams>(ViewTvzEpAndPicture)},
      {"tvzComicViewLogs", forms::Text(TvzComicViewLogs)},
      {"tvzComicViewLogByTvzNameAndId", forms::Json<ViewTvzParams>(TvzComicViewLogByTvzNameAndId)},
  };
}

}  // namespace tovaki
