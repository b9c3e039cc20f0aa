#include "tovaki/tvz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Returns a view into `text`, so the result lives no longer than the caller's characters. For "
// ab " the first kept position is 2 and the last is 3, which gives a length of 3 - 2 + 1 = 2. Text
// of blanks alone leaves early, since there is no position to count from.
std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A name made only of blanks counts as not given. A given name gets no time stamp, so a second
// export under the same name into the same folder meets the existing file and fails. An empty
// `found` also gets a name here, because the caller checks for that case afterwards.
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

// The whole content of the file `path`, read straight into the block that the writer then
// scrambles in place: the picture passes through memory once less than through a buffer.
OptionalBytes ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  OptionalBytes bytes;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // The spare byte lets a file of unchanged size finish without growing the block: 1,000 bytes
    // get a block of 1,001, the first read can fill 1,000, and the next has room for one byte and
    // reports the end. It also keeps the block from starting at size 0, which doubling could never
    // enlarge.
    bytes.emplace(static_cast<size_t>(info.st_size) + 1);
    size_t filled = 0;
    while (true) {
      // Reached when the file grew after fstat. Without free room the read would ask for 0 bytes,
      // and its result of 0 would pass for the end of the file.
      if (filled == bytes->size()) bytes->resize(bytes->size() * 2);
      const ssize_t count = ::read(fd, bytes->data() + filled, bytes->size() - filled);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        // A read error drops what was already read, so a caller gets the content up to the end of
        // the file or nothing, never a silently shortened picture.
        bytes.reset();
        break;
      }
      if (count == 0) {
        // Cuts off the unused tail. An empty file ends here as a present value of length 0, which
        // differs from the absent value of a file that did not read.
        bytes->resize(filled);
        break;
      }
      filled += static_cast<size_t>(count);
    }
  }
  ::close(fd);
  return bytes;
}

// The bytes of the file at `relative` below the download folder, or nothing when it is empty,
// leads outside the folder or does not read.
OptionalBytes DownloadedBytes(App& app, std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  const std::optional<std::string> path = JoinInside(app.folders().download, {relative});
  if (!path) return std::nullopt;
  return ReadWholeFile(*path);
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

  // `i` is not checked, so it must lie between 0 and CountComics() - 1. A `categories` or `tags`
  // column that does not parse fails the call, whereas a cover that cannot be read is merely
  // absent.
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
  // The one volume is a blank shell that gives the chapters a parent, which is why the other
  // methods ignore the volume index and info.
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
    // Episodes are counted in the database at this moment, not when the source was built; only the
    // list of comics is fixed from the start.
    return comic_center::DownloadEpCountByComicId(app_.comic_center(), comics_[i].id);
  }

  Result<tvz::ChapterInfo> LoadChapterInfo(int64_t i, const tvz::ComicInfo&, int64_t,
                                           const tvz::VolumeInfo&, int64_t k) override {
    const comic_center::ComicDownloadEp ep =
        TRY(comic_center::DownloadEpCountByComicIdOffset(app_.comic_center(), comics_[i].id, k));
    tvz::ChapterInfo info;
    // CountPictures and ChapterPicture look up the records by this id, so it has to be the
    // library's own episode id, unchanged.
    info.id = ep.id;
    info.title = ep.title;
    info.updated_at = ep.updated_at.UnixSeconds();
    info.created_at = info.updated_at;
    return info;
  }
  Result<int64_t> CountPictures(int64_t, const tvz::ComicInfo&, int64_t, const tvz::VolumeInfo&,
                                int64_t, const tvz::ChapterInfo& chapter) override {
    // This is a separate query from the one that fills the cached list, so the two can disagree.
    // If it counts 5 and only 4 records are left when the list is read, rank 4 gets the empty
    // record.
    return comic_center::DownloadPictureCountByEpId(app_.comic_center(), chapter.id);
  }

  Result<tvz::PictureInfo> LoadPictureInfo(int64_t, const tvz::ComicInfo&, int64_t,
                                           const tvz::VolumeInfo&, int64_t,
                                           const tvz::ChapterInfo& chapter, int64_t l) override {
    // The fields are copied out at once because the pointer leads into the cached list, which the
    // next episode replaces.
    const comic_center::ComicDownloadPicture* picture = TRY(ChapterPicture(chapter.id, l));
    tvz::PictureInfo info;
    info.id = picture->id;
    info.width = picture->width;
    info.height = picture->height;
    info.format = picture->format;
    return info;
  }
  Result<OptionalBytes> LoadPictureData(int64_t i, const tvz::ComicInfo&, int64_t,
                                        const tvz::VolumeInfo&, int64_t k,
                                        const tvz::ChapterInfo& chapter, int64_t l,
                                        const tvz::PictureInfo&) override {
    // The bytes come from the file of the record the info came from: a look-up by offset made
    // again could name the next picture once a row before it went, pairing one picture's info
    // with another's bytes.
    const comic_center::ComicDownloadPicture* picture = TRY(ChapterPicture(chapter.id, l));
    // The empty record has no local path, so it yields no bytes here and no progress event, and
    // the export goes on.
    OptionalBytes bytes = DownloadedBytes(app_, picture->local_path);
    // The numbers are positions counted from 0, so the first picture reports COM:0 CPT:0 PIC:0.
    // The event goes out after the file is read but before the writer has stored the bytes.
    if (bytes) onEvent(app_, "EXPORT", fmt::format("正在导出 COM:{} CPT:{} PIC:{}", i, k, l));
    return bytes;
  }

 private:
  // The record of picture `l` (by rank, from 0) of episode `ep_id`, valid until the next call.
  // The episode's records are read with one query when the first of them is asked for, so that
  // an episode stands in the archive as the library held it at one moment (the files are read
  // in their turn); a position past them, once rows went after the count, has the empty record,
  // as a look-up by that offset would give.
  Result<const comic_center::ComicDownloadPicture*> ChapterPicture(const std::string& ep_id,
                                                                   int64_t l) {
    // The optional separates "nothing loaded yet" from an episode whose id is empty text. An
    // episode with no pictures is cached too and is not queried again for each rank.
    if (!pictures_ep_id_ || *pictures_ep_id_ != ep_id) {
      pictures_ = TRY(comic_center::ListDownloadPictureByEpId(app_.comic_center(), ep_id));
      // Set only after the query succeeded. If it fails, TRY returns with the old id and the old
      // list still matching, and a later call for this episode queries again.
      pictures_ep_id_ = ep_id;
    }
    if (l < 0 || l >= static_cast<int64_t>(pictures_.size())) return &no_picture_;
    return &pictures_[static_cast<size_t>(l)];
  }

  App& app_;
  // Const, so that index `i` names the same comic in every call, even if the library changes
  // during the export.
  const std::vector<comic_center::ComicDownload> comics_;
  // The records of the episode whose pictures are being written.
  std::optional<std::string> pictures_ep_id_;
  std::vector<comic_center::ComicDownloadPicture> pictures_;
  const comic_center::ComicDownloadPicture no_picture_{};
};

// Writes the archive under a temporary name beside `path` and renames it there on success,
// refusing to replace anything ("exists"); a failure leaves nothing behind.
Result<void> WriteArchive(const std::string& path, tvz::ArchiveSource& source) {
  // The output is created with access for the owner alone. If the writing fails, TRY returns
  // before Commit, so the final name never appears with a partial archive behind it.
  PendingOutput output = TRY(PendingOutput::Create(path, PendingOutput::Kind::kFile, 0600));
  TRY(tvz::WriteTvz(output.file(), source));
  return output.Commit();
}

// ---- reading in place ----

struct LoadTvzFileParams {
  // The archive's place on disk; the second field names an item inside that archive.
  std::string tvz_path;
  std::string path;
  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{Field{"tvzPath", "", &LoadTvzFileParams::tvz_path},
                      Field{"path", "", &LoadTvzFileParams::path}};
  }
};

// Shared by four methods that each read a part of it: ViewTvz takes the two file fields,
// ViewTvzComic adds the comic's id and title, ViewTvzEpAndPicture uses them all, and the single
// log look-up needs only the file name and comic id.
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

// The largest picture whose Base64 text fits in one reply.
constexpr uint64_t kMaxLoadedPicture = kMaxResultText / 4 * 3;

Result<std::string> LoadTvzFile(App& app, const LoadTvzFileParams& params) {
  return platform::crypto::Base64Encode(TRY(
      tvz::ReadTvzPath(params.tvz_path, params.path, app.tvz_directories(), kMaxLoadedPicture)));
}

Result<void> ViewTvz(App& app, const ViewTvzParams& params) {
  return tvz_center::ViewTvz(app.tvz_center(), params.file_name, params.file_path);
}

Result<void> ViewTvzComic(App& app, const ViewTvzParams& params) {
  return tvz_center::ViewTvzComic(app.tvz_center(), params.file_name, params.file_path,
                                  params.comic_id, params.comic_title);
}

// The rank goes before the episode's id and title here, unlike the field order of the struct. The
// ids and titles are all strings, so swapping two of them would still compile.
Result<void> ViewTvzEpAndPicture(App& app, const ViewTvzParams& params) {
  return tvz_center::ViewEpAndPicture(app.tvz_center(), params.file_name, params.file_path,
                                      params.comic_id, params.comic_title, params.picture_rank,
                                      params.ep_id, params.ep_title);
}

// The look-up receives the file name without its folder, so it cannot tell apart two archives of
// the same name in different places.
Result<std::string> TvzComicViewLogs(App& app, std::string_view file_name) {
  return platform::ToJson(TRY(tvz_center::ComicViewLogs(app.tvz_center(), file_name)));
}

Result<std::string> TvzComicViewLogByTvzNameAndId(App& app, const ViewTvzParams& params) {
  return platform::ToJson(TRY(
      tvz_center::ComicViewLogByTvzNameAndId(app.tvz_center(), params.file_name, params.comic_id)));
}

}  // namespace

// The name is worked out while `found` is still whole, since the source takes the list over by
// move. The early existence test spares a long export that is bound to fail; WriteArchive still
// refuses to replace a file that appears in the meantime.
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

// Text handlers take the argument string itself, Json handlers a struct filled from it through its
// Fields(). The names in these rows and the keys in Fields() are therefore what callers depend on,
// while the C++ names behind them can change freely.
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
