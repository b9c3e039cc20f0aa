#include "tovaki/cache_clean.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/base/time.h"
#include "tovaki/app.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/remote_image.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/image.h"
#include "tovaki/utils/file.h"

namespace tovaki {
namespace {

namespace fs = std::filesystem;
using comic_center::RemoteImage;
using platform::Result;

constexpr int64_t kTrimBatch = 10;
// 9999-12-31 23:59:59 UTC: the last second the database's date functions read.
constexpr int64_t kLastReadableSecond = 253402300799;
// The remote image folder set aside to be removed is named after it with this and six random
// characters appended.
constexpr std::string_view kSetAsideMark = ".removing-";

void ReportFailure(std::string_view operation, const std::string& path, std::string_view reason) {
  fmt::print(stderr, "clean error : {} {}: {}\n", operation, path, reason);
}

// Now less `age_seconds`, kept within the years the database's date functions read, so that a
// huge age in either direction still selects everything or nothing.
platform::Time CutOff(int64_t age_seconds) {
  const platform::Time now = platform::Time::Now();
  int64_t seconds = 0;
  if (__builtin_sub_overflow(now.UnixSeconds(), age_seconds, &seconds)) {
    seconds = age_seconds > 0 ? platform::Time::kZeroSeconds : kLastReadableSecond;
  }
  seconds = std::clamp(seconds, platform::Time::kZeroSeconds, kLastReadableSecond);
  return platform::Time::FromUnix(seconds, now.Nanos());
}

// Removes `path` and, when it is a folder, everything in it, going on past what cannot be removed
// (each failure reported). What is already gone is no failure.
void RemoveTree(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) {
    if (error != std::errc::no_such_file_or_directory)
      ReportFailure("stat", path.string(), error.message());
    return;
  }
  if (status.type() == fs::file_type::directory) {
    fs::directory_iterator entry(path, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
      RemoveTree(entry->path());
    }
    if (error && error != std::errc::no_such_file_or_directory)
      ReportFailure("read", path.string(), error.message());
  }
  if (!fs::remove(path, error) && error && error != std::errc::no_such_file_or_directory)
    ReportFailure("remove", path.string(), error.message());
}

// Renames `folder` to a fresh sibling name and returns that name, so that the content can be
// removed after the image locks are released; none when there was no folder. When it cannot be
// renamed, it is emptied in place instead and none is returned.
std::optional<std::string> SetAside(const std::string& folder) {
  std::string aside = fmt::format("{}{}XXXXXX", folder, kSetAsideMark);
  if (::mkdtemp(aside.data()) != nullptr) {
    // A folder renamed onto an empty folder replaces it.
    if (::rename(folder.c_str(), aside.c_str()) == 0) return aside;
    const int rename_error = errno;
    ::rmdir(aside.c_str());
    if (rename_error == ENOENT) return std::nullopt;
  }
  RemoveTree(folder);
  return std::nullopt;
}

// Removes what earlier cleanings set aside and could not remove (or left when the program ended
// half-way).
void RemoveSetAside(const std::string& folder) {
  const fs::path base(folder);
  const std::string prefix = base.filename().string() + std::string(kSetAsideMark);
  std::error_code error;
  fs::directory_iterator entry(base.parent_path(), error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    if (entry->path().filename().string().starts_with(prefix)) RemoveTree(entry->path());
  }
}

// The rows of `batch` that are still unused since the cut-off, then their files, all under the
// pictures' locks: a lookup, a read or a download of one of them waits until both are gone, or
// finds both.
Result<void> RemoveBatch(App& app, std::span<const RemoteImage> batch,
                         const platform::Time& cut_off) {
  std::vector<std::string> keys;
  keys.reserve(batch.size());
  for (const RemoteImage& row : batch) keys.push_back(RemoteImageKey(row.file_server, row.path));
  auto held = app.image_locks().LockKeys(keys);
  // A hit answered before the locks were taken may have its stamp still queued; written, it keeps
  // its row out of the delete.
  app.cache_hit_stamper().Flush();
  const auto removed = TRY(comic_center::DeleteRemoteImages(app.comic_center(), batch, cut_off));
  for (const RemoteImage& row : removed) {
    const std::string file = remotePath(app, row.local_path);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      ReportFailure("remove", file, std::strerror(errno));
  }
  return {};
}

// Removes the pictures last used before `cut_off`, the oldest batch first, until none is left.
Result<void> TrimImages(App& app, const platform::Time& cut_off) {
  while (true) {
    const auto batch =
        TRY(comic_center::EarliestRemoteImage(app.comic_center(), cut_off, kTrimBatch));
    if (batch.empty()) return {};
    TRY(RemoveBatch(app, batch, cut_off));
  }
}

}  // namespace

Result<void> clean(App& app) {
  onEvent(app, "EXPORT", "清理网络缓存");
  TRY(network_cache::RemoveAll(app.network_cache()));
  return cleanImageCache(app);
}

Result<void> cleanImageCache(App& app) {
  const std::string& folder = app.folders().remote_image;
  onEvent(app, "EXPORT", "清理图片缓存");
  std::optional<std::string> set_aside;
  {
    // Every picture's lock: nothing may look a picture up, read or write it between the index
    // going and the folder going.
    auto held = app.image_locks().LockAll();
    TRY(comic_center::RemoveAllRemoteImage(app.comic_center()));
    set_aside = SetAside(folder);
    utils::Mkdir(folder);
  }
  onEvent(app, "EXPORT", "清理图片文件");
  if (set_aside) RemoveTree(*set_aside);
  RemoveSetAside(folder);
  onEvent(app, "EXPORT", "清理结束");
  return {};
}

Result<void> autoClean(App& app, int64_t age_seconds) {
  const platform::Time cut_off = CutOff(age_seconds);
  TRY(network_cache::RemoveEarliest(app.network_cache(), cut_off));
  comic_center::Store& library = app.comic_center();
  // One copy of the log into the file after the whole trim instead of one every hundred batches
  // or so; the compaction rewrites the file anyway.
  const int64_t checkpoint_pages = TRY(comic_center::SuspendCheckpoints(library));
  Result<void> trimmed = TrimImages(app, cut_off);
  Result<void> resumed = comic_center::ResumeCheckpoints(library, checkpoint_pages);
  TRY(trimmed);
  TRY(resumed);
  return comic_center::VACUUM(library);
}

}  // namespace tovaki
