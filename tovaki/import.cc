/*
 * Turns a package, read entry by entry through an `EntryOpener`, into a comic of the library: a
 * folder of pictures plus its database rows. The manifest `data.js` is read first and checked as a
 * whole, and the later steps rely on that check for their paths, sizes and unique ids. The files
 * then go into the staging folder of a `ComicFolderSwap`, so a failure up to there leaves the rows
 * as they were. Storing the rows and swapping the folder run inside one database transaction, and
 * the picture events follow only when it succeeded.
 */
#include "tovaki/import.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/base/file.h"
#include "platform/data/sql_record.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/download_files.h"
#include "tovaki/export_package.h"
#include "tovaki/import_swap.h"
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
// The largest manifest, the largest picture or cover, and the largest cover whose size the
// manifest does not give.
constexpr uint64_t kMaxManifest = 64 << 20;
constexpr uint64_t kMaxPicture = 256 << 20;
constexpr uint64_t kMaxUnsizedCover = 64 << 20;
// Deflate cannot make more than about 1032 bytes of one.
constexpr uint64_t kMaxDeflateRatio = 1032;
// The longest name a folder entry can have.
constexpr size_t kMaxFileName = NAME_MAX;
constexpr size_t kCopyBuffer = 64 * 1024;

// A relative entry name that names nothing above the package: no leading "/", no "." or ".."
// element, no "\" or NUL.
bool IsSafeEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t begin = 0;
  // The bound is `<=` so that the piece after a final "/" is checked too: "a/" gives "a", then the
  // empty element at offset 2.
  while (begin <= name.size()) {
    size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    if (!IsSafePathElement(name.substr(begin, end - begin))) return false;
    begin = end + 1;
  }
  return true;
}

// A negative size counts as 0; cast directly, -1 would become the largest 64-bit value and upset
// the sums and limits built on it.
uint64_t DeclaredSize(int64_t size) { return static_cast<uint64_t>(std::max<int64_t>(size, 0)); }

// Everything about the manifest that would make the import fail halfway or write where it must
// not: names, duplicates, formats and sizes. `content_limit` is the most the package's entries
// can inflate to.
Result<void> CheckManifest(const JsonComicDownload& manifest, uint64_t content_limit) {
  TRY(CheckComicId(manifest.id));
  if (manifest.id.size() > kMaxFileName) {
    return platform::Failf(ErrorKind::kInvalidInput,
                           "comic id of {} bytes is longer than a file name can be",
                           manifest.id.size());
  }
  // An empty cover path is accepted; otherwise only the exact one passes, "abc/logo" for the id
  // "abc".
  if (!manifest.thumb_local_path.empty() && manifest.thumb_local_path != manifest.id + "/logo") {
    return platform::Failf(ErrorKind::kInvalidInput, "unsafe cover path : {}",
                           manifest.thumb_local_path);
  }
  TRY(CheckCoverFormat(manifest.thumb_format));
  // An oversized cover is counted at the cap instead of being refused as a picture is; staging
  // applies the same cap to its bytes.
  uint64_t declared = std::min(DeclaredSize(manifest.thumb_file_size), kMaxPicture);
  // The sets hold views into the manifest's own strings, which stay put because the manifest is
  // const here and outlives the call.
  std::set<std::string_view> episode_ids;
  std::set<std::string_view> picture_ids;
  std::set<std::string_view> local_paths;
  std::set<std::string_view> entries;
  for (const auto& episode : manifest.ep_list) {
    if (!episode_ids.insert(episode.id).second) {
      return platform::Failf(ErrorKind::kInvalidInput, "duplicate episode id : {}", episode.id);
    }
    for (const auto& picture : episode.picture_list) {
      // The path must be the one staging builds from the same numbers: id "abc", order 2 and rank
      // 5 allow only "abc/2/5".
      if (picture.local_path !=
          fmt::format("{}/{}/{}", manifest.id, episode.ep_order, picture.rank_in_ep)) {
        return platform::Failf(ErrorKind::kInvalidInput, "unsafe picture path : {}",
                               picture.local_path);
      }
      if (!IsSafeEntryName(picture.src_path)) {
        return platform::Failf(ErrorKind::kInvalidInput, "unsafe entry name : {}",
                               picture.src_path);
      }
      // Ids must differ across all episodes, since `Save` deletes the row holding an id before it
      // inserts: a second picture with that id would displace the first.
      if (!picture_ids.insert(picture.id).second) {
        return platform::Failf(ErrorKind::kInvalidInput, "duplicate picture id : {}", picture.id);
      }
      if (!local_paths.insert(picture.local_path).second) {
        return platform::Failf(ErrorKind::kInvalidInput, "duplicate picture path : {}",
                               picture.local_path);
      }
      // With each entry used once, the declared sizes can be compared with what the package can
      // inflate to; a shared entry would be counted twice.
      if (!entries.insert(picture.src_path).second) {
        return platform::Failf(ErrorKind::kInvalidInput, "entry named by two pictures : {}",
                               picture.src_path);
      }
      TRY(CheckPictureFormat(picture.format));
      if (DeclaredSize(picture.file_size) > kMaxPicture) {
        return platform::Failf(ErrorKind::kInvalidInput, "picture {} is larger than {} bytes",
                               picture.local_path, kMaxPicture);
      }
      declared += DeclaredSize(picture.file_size);
    }
  }
  // Refuses an impossible total before anything is staged: 1000 compressed bytes give a limit of
  // 1000 * 1032 + 65536 = 1097536, so a manifest declaring 2000000 fails here.
  if (declared > content_limit) {
    return platform::Failf(ErrorKind::kInvalidInput,
                           "the package declares {} bytes, more than its entries can hold",
                           declared);
  }
  return {};
}

// Holds the entry whole in memory, which is why only the manifest is read this way and pictures go
// through `StageEntry`.
Result<std::vector<uint8_t>> ReadEntry(const EntryOpener& open, const std::string& name,
                                       uint64_t limit) {
  auto source = TRY(open(name));
  return platform::ReadToEnd(*source, limit, name);
}

// Streams the entry `name` of `source` into a new file at `path` through one buffer, failing
// with "<name> is larger than <limit> bytes" as soon as more than `limit` bytes came. Returns the
// byte count.
Result<uint64_t> StageEntry(platform::ByteSource& source, std::string_view name, uint64_t limit,
                            const std::string& path) {
  platform::FileSink file = TRY(platform::FileSink::Create(path, 0600));
  std::vector<uint8_t> buffer(kCopyBuffer);
  uint64_t total = 0;
  while (size_t count = TRY(source.Read(buffer))) {
    total += count;
    // Tested before the write, so the file never receives more than `limit` bytes.
    if (total > limit) {
      return platform::Failf(ErrorKind::kInvalidInput, "{} is larger than {} bytes", name, limit);
    }
    TRY(file.Write(std::span(buffer).first(count)));
  }
  TRY(file.Close());
  return total;
}

// Stores `record` whole under its key, whatever row held that key before.
template <typename R>
Result<void> Save(sql::Connection& connection, const R& record) {
  // The old row may belong to another comic, which the deletes by `comic_id` in `StoreRows` do not
  // reach; the insert would then meet a key already in use.
  TRY(sql::Exec(connection, fmt::format("DELETE FROM `{}` WHERE `id` = ?", R::kTable.name),
                record.id));
  return sql::Insert(connection, record);
}

comic_center::ComicView HistoryEntry(const JsonComicDownload& manifest) {
  comic_center::ComicView view;
  // Assigning through the base reference copies the `ComicSimple` part alone; the remaining fields
  // are set one by one below.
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

// The rows of the manifest in place of the comic's, the comic and its episodes stamped `now`.
Result<void> StoreRows(sql::Connection& connection, const JsonComicDownload& manifest,
                       const platform::Time& now) {
  const std::string& id = manifest.id;
  TRY(sql::Exec(connection, "DELETE FROM `comic_downloads` WHERE `id` = ?", id));
  // Deleting by comic also removes episodes and pictures that the new manifest no longer lists;
  // `Save` replaces only rows with the same id.
  TRY(sql::Exec(connection, "DELETE FROM `comic_download_eps` WHERE `comic_id` = ?", id));
  TRY(sql::Exec(connection, "DELETE FROM `comic_download_pictures` WHERE `comic_id` = ?", id));
  comic_center::ComicDownload comic = manifest;
  comic.updated_at = now;
  TRY(Save(connection, comic));
  for (const auto& episode : manifest.ep_list) {
    comic_center::ComicDownloadEp row = episode;
    row.updated_at = now;
    TRY(Save(connection, row));
    for (const auto& picture : episode.picture_list) {
      // The cast makes `Save` deduce the database record as its type, and with it the table and
      // columns, instead of the manifest's picture type.
      TRY(Save(connection, static_cast<const comic_center::ComicDownloadPicture&>(picture)));
    }
  }
  // The history entry goes through the same connection, so it belongs to the same transaction as
  // the rows.
  return comic_center::NoLockActionViewComicUpdateInfoDB(HistoryEntry(manifest), connection);
}

}  // namespace

// The opener keeps a reference to `archive`, which must outlive it.
EntryOpener ZipEntryOpener(const platform::ZipReader& archive) {
  return [&archive](const std::string& name) { return archive.Open(name); };
}

Result<void> importComicArchive(App& app, const EntryOpener& open, uint64_t content_limit) {
  auto data = TRY(ReadEntry(open, "data.js", kMaxManifest));
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Strips leading characters of this set, not a fixed prefix: for `data = {...}` it stops at
  // offset 7, the brace. Text made only of such characters becomes empty and goes to the parser
  // that way.
  size_t start = text.find_first_not_of("dat =");
  text.remove_prefix(start == std::string_view::npos ? text.size() : start);
  JsonComicDownload manifest;
  TRY(platform::FromJson(text, manifest, platform::JsonMode::kInterface));
  TRY(CheckManifest(manifest, content_limit));

  // The whole comic folder is staged before the library changes.
  ComicFolderSwap swap = TRY(ComicFolderSwap::Begin(app.folders().download, manifest.id));
  const std::string& staged = swap.fresh_folder();
  // The cover is optional: when the entry cannot be opened the import goes on without one, but a
  // failure while copying it ends the import.
  if (auto logo = open("logo")) {
    // A declared 1000000 bytes allows 1065536; a size of zero or less says nothing, so the fixed
    // limit applies.
    uint64_t limit =
        manifest.thumb_file_size > 0
            ? std::min(DeclaredSize(manifest.thumb_file_size) + kSizeMargin, kMaxPicture)
            : kMaxUnsizedCover;
    TRY(StageEntry(**logo, "logo", limit, staged + "/logo"));
  }
  uint64_t declared = 0;
  uint64_t total = 0;
  for (const auto& episode : manifest.ep_list) {
    TRY(MakeOneFolder(fmt::format("{}/{}", staged, episode.ep_order)));
    for (const auto& picture : episode.picture_list) {
      uint64_t size = DeclaredSize(picture.file_size);
      declared += size;
      auto source = TRY(open(picture.src_path));
      total +=
          TRY(StageEntry(*source, picture.src_path, std::min(size + kSizeMargin, kMaxPicture),
                         fmt::format("{}/{}/{}", staged, episode.ep_order, picture.rank_in_ep)));
      // The margin is shared by the whole package, not granted anew to each picture: two pictures
      // declared at 100000 bytes may each reach 165536, but together no more than 265536.
      if (total > declared + kSizeMargin) {
        return platform::Failf(ErrorKind::kInvalidInput,
                               "the package holds more than its {} bytes of pictures", declared);
      }
    }
  }

  // One reading of the clock serves the swap and the rows, so both carry the same time.
  const platform::Time now = platform::Time::Now();
  TRY(swap.Prepare(now));
  auto stored = comic_center::DurableTransaction(
      app.comic_center(),
      [&](sql::Connection& connection) -> Result<void> {
        // Rows come first: if one cannot be stored, the body returns before `Swap` runs. An error
        // from `Swap` is likewise the body's result.
        TRY(StoreRows(connection, manifest, now));
        return swap.Swap();
      },
      [&swap] { swap.Committed(); });
  // The failure may have come before or after `Swap` ran, so the folder is left to `Settle`; the
  // caller gets the transaction's error.
  if (!stored) {
    swap.Settle(app.comic_center());
    return stored;
  }
  // Two passes, so every "事务" event precedes the first "写入" event; by now the pictures are already
  // stored.
  for (const auto& episode : manifest.ep_list) {
    for (const auto& picture : episode.picture_list) {
      onEvent(app, "EXPORT", "事务 : " + picture.local_path);
    }
  }
  for (const auto& episode : manifest.ep_list) {
    for (const auto& picture : episode.picture_list) {
      onEvent(app, "EXPORT", "写入 : " + picture.local_path);
    }
  }
  return {};
}

uint64_t PackageContentLimit(const platform::ZipReader& archive) {
  uint64_t compressed = 0;
  for (const auto& entry : archive.entries()) compressed += entry.compressed_size;
  // Tested by division, since the product itself could wrap. Below this bound the multiplication
  // and the added margin both fit; above it the limit is the largest value.
  if (compressed > UINT64_MAX / kMaxDeflateRatio - kSizeMargin) return UINT64_MAX;
  return compressed * kMaxDeflateRatio + kSizeMargin;
}

Result<void> importComicDownload(App& app, std::string_view path) {
  platform::ZipReader archive = TRY(platform::ZipReader::OpenFile(std::string(path)));
  return importComicArchive(app, ZipEntryOpener(archive), PackageContentLimit(archive));
}

// Fails only when the folder cannot be opened. Each package's own result is dropped, so one that
// fails does not stop those after it.
Result<void> importComicDownloadDir(App& app, std::string_view folder) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(std::filesystem::path(folder), error);
  if (error) {
    return SystemFailure("open", folder, error.value());
  }
  // An error while stepping ends the listing quietly, and the names gathered so far are still
  // imported.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code ignored;
    if (it->is_directory(ignored)) continue;
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes it repeatable, by bytes, so "10.zip" precedes
  // "2.zip". When two packages hold the same comic, the later name replaces the earlier.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = std::string(folder) + "/" + name;
    // The suffix match is case-sensitive, and files with other endings are passed over silently.
    if (name.ends_with(".zip")) {
      (void)importComicDownload(app, path);
    } else if (name.ends_with(".tvi")) {
      (void)importComicDownloadTvi(app, path);
    }
  }
  return {};
}

}  // namespace tovaki
