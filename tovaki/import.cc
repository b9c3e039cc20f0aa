#include "tovaki/import.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/base/file.h"
#include "platform/data/sql_record.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/download_files.h"
#include "tovaki/export_package.h"
#include "tovaki/tvi.h"
#include "tovaki/utils/file.h"

namespace tovaki {
namespace {

using platform::ErrorKind;
using platform::Result;
using platform::SystemFailure;
namespace sql = platform::sql;

// How much an entry may pass the size the manifest gives it, for the bytes a peer's own
// bookkeeping may disagree on; more is taken as an attack.
constexpr uint64_t kSizeMargin = 64 * 1024;
// The largest manifest and the largest cover whose size the manifest does not give.
constexpr uint64_t kMaxManifest = 64 << 20;
constexpr uint64_t kMaxUnsizedCover = 64 << 20;

Result<std::vector<uint8_t>> ReadEntry(const EntryOpener& open, const std::string& name,
                                       uint64_t limit) {
  auto source = TRY(open(name));
  return platform::ReadToEnd(*source, limit, name);
}

// A relative entry name that names nothing above the package: no leading "/", no "." or ".."
// element, no "\" or NUL.
bool IsSafeEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t begin = 0;
  while (begin <= name.size()) {
    size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    if (!IsSafePathElement(name.substr(begin, end - begin))) return false;
    begin = end + 1;
  }
  return true;
}

Result<void> CheckManifest(const JsonComicDownload& manifest) {
  TRY(CheckComicId(manifest.id));
  if (!manifest.thumb_local_path.empty() && manifest.thumb_local_path != manifest.id + "/logo") {
    return platform::Failf(ErrorKind::kInvalidInput, "unsafe cover path : {}",
                           manifest.thumb_local_path);
  }
  for (const auto& episode : manifest.ep_list) {
    for (const auto& picture : episode.picture_list) {
      if (picture.local_path !=
          fmt::format("{}/{}/{}", manifest.id, episode.ep_order, picture.rank_in_ep)) {
        return platform::Failf(ErrorKind::kInvalidInput, "unsafe picture path : {}",
                               picture.local_path);
      }
      if (!IsSafeEntryName(picture.src_path)) {
        return platform::Failf(ErrorKind::kInvalidInput, "unsafe entry name : {}",
                               picture.src_path);
      }
    }
  }
  return {};
}

// A folder of its own inside the download folder, removed with what it holds unless kept.
class Staging {
 public:
  explicit Staging(std::string path) : path_(std::move(path)) {}
  ~Staging() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string StagingName() {
  std::random_device random;
  return fmt::format(".import-{:08x}{:08x}", random(), random());
}

// Stores `record` whole under its key, whatever row held that key before.
template <typename R>
Result<void> Save(sql::Connection& connection, const R& record) {
  TRY(sql::Exec(connection, fmt::format("DELETE FROM `{}` WHERE `id` = ?", R::kTable.name),
                record.id));
  return sql::Insert(connection, record);
}

comic_center::ComicView HistoryEntry(const JsonComicDownload& manifest) {
  comic_center::ComicView view;
  static_cast<comic_center::ComicSimple&>(view) =
      static_cast<const comic_center::ComicSimple&>(manifest);
  view.description = manifest.description;
  view.chinese_team = manifest.chinese_team;
  view.tags = manifest.tags;
  view.likes_count = 0;
  view.allow_download = true;
  view.views_count = 0;
  view.is_favourite = false;
  view.is_liked = false;
  view.comments_count = 0;
  return view;
}

Result<void> StoreRows(App& app, const JsonComicDownload& manifest) {
  return comic_center::Transaction(
      app.comic_center(), [&](sql::Connection& connection) -> Result<void> {
        const std::string& id = manifest.id;
        TRY(sql::Exec(connection, "DELETE FROM `comic_downloads` WHERE `id` = ?", id));
        TRY(sql::Exec(connection, "DELETE FROM `comic_download_eps` WHERE `comic_id` = ?", id));
        TRY(sql::Exec(connection, "DELETE FROM `comic_download_pictures` WHERE `comic_id` = ?",
                      id));
        platform::Time now = platform::Time::Now();
        comic_center::ComicDownload comic = manifest;
        comic.updated_at = now;
        TRY(Save(connection, comic));
        for (const auto& episode : manifest.ep_list) {
          comic_center::ComicDownloadEp row = episode;
          row.updated_at = now;
          TRY(Save(connection, row));
          for (const auto& picture : episode.picture_list) {
            TRY(Save(connection, static_cast<const comic_center::ComicDownloadPicture&>(picture)));
          }
        }
        return comic_center::NoLockActionViewComicUpdateInfoDB(HistoryEntry(manifest), connection);
      });
}

Result<void> MoveInto(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemFailure("rename", to, errno);
  return {};
}

}  // namespace

EntryOpener ZipEntryOpener(const platform::ZipReader& archive) {
  return [&archive](const std::string& name) { return archive.Open(name); };
}

Result<void> importComicArchive(App& app, const EntryOpener& open) {
  auto data = TRY(ReadEntry(open, "data.js", kMaxManifest));
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  size_t start = text.find_first_not_of("dat =");
  text.remove_prefix(start == std::string_view::npos ? text.size() : start);
  JsonComicDownload manifest;
  TRY(platform::FromJson(text, manifest, platform::JsonMode::kInterface));
  TRY(CheckManifest(manifest));

  // Every entry is read and staged before the library changes.
  const std::string& download = app.folders().download;
  Staging staging(download + "/" + StagingName());
  TRY(MakeOneFolder(staging.path()));
  bool has_logo = false;
  if (auto logo = open("logo")) {
    uint64_t limit = manifest.thumb_file_size > 0
                         ? static_cast<uint64_t>(manifest.thumb_file_size) + kSizeMargin
                         : kMaxUnsizedCover;
    auto bytes = TRY(platform::ReadToEnd(**logo, limit, "logo"));
    TRY(WriteFileBytes(staging.path() + "/logo", bytes));
    has_logo = true;
  }
  uint64_t declared = 0;
  uint64_t staged = 0;
  for (const auto& episode : manifest.ep_list) {
    TRY(MakeOneFolder(fmt::format("{}/{}", staging.path(), episode.ep_order)));
    for (const auto& picture : episode.picture_list) {
      uint64_t size = static_cast<uint64_t>(std::max<int64_t>(picture.file_size, 0));
      declared += size;
      auto bytes = TRY(ReadEntry(open, picture.src_path, size + kSizeMargin));
      staged += bytes.size();
      if (staged > declared + kSizeMargin) {
        return platform::Failf(ErrorKind::kInvalidInput,
                               "the package holds more than its {} bytes of pictures", declared);
      }
      TRY(WriteFileBytes(
          fmt::format("{}/{}/{}", staging.path(), episode.ep_order, picture.rank_in_ep), bytes));
    }
  }

  TRY(StoreRows(app, manifest));
  for (const auto& episode : manifest.ep_list) {
    for (const auto& picture : episode.picture_list) {
      onEvent(app, "EXPORT", "事务 : " + picture.local_path);
    }
  }
  std::string comic_folder = download + "/" + manifest.id;
  utils::Mkdir(comic_folder);
  if (has_logo) TRY(MoveInto(staging.path() + "/logo", comic_folder + "/logo"));
  for (const auto& episode : manifest.ep_list) {
    utils::Mkdir(fmt::format("{}/{}", comic_folder, episode.ep_order));
    for (const auto& picture : episode.picture_list) {
      onEvent(app, "EXPORT", "写入 : " + picture.local_path);
      TRY(MoveInto(fmt::format("{}/{}/{}", staging.path(), episode.ep_order, picture.rank_in_ep),
                   download + "/" + picture.local_path));
    }
  }
  return {};
}

Result<void> importComicDownload(App& app, std::string_view path) {
  platform::ZipReader archive = TRY(platform::ZipReader::OpenFile(std::string(path)));
  return importComicArchive(app, ZipEntryOpener(archive));
}

Result<void> importComicDownloadDir(App& app, std::string_view folder) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(std::filesystem::path(folder), error);
  if (error) {
    return SystemFailure("open", folder, error.value());
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code ignored;
    if (it->is_directory(ignored)) continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = std::string(folder) + "/" + name;
    if (name.ends_with(".zip")) {
      (void)importComicDownload(app, path);
    } else if (name.ends_with(".tvi")) {
      (void)importComicDownloadTvi(app, path);
    }
  }
  return {};
}

}  // namespace tovaki
