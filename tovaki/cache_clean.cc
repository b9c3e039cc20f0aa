#include "tovaki/cache_clean.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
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
// Threads beside the caller's that remove a batch's files.
constexpr int kRemoverHelpers = 2;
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

// The remote image folder held open, so that removing a file in it does not walk the folder's
// path again each time.
class OpenFolder {
 public:
  explicit OpenFolder(const std::string& path)
      : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
  }

  // unlink(2) of `file`, relative to the open folder when `file` lies in it.
  int Remove(const std::string& file) const {
    if (fd_ >= 0 && file.size() > path_.size() + 1 && file.starts_with(path_) &&
        file[path_.size()] == '/') {
      return ::unlinkat(fd_, file.c_str() + path_.size() + 1, 0);
    }
    return ::unlink(file.c_str());
  }

 private:
  std::string path_;
  int fd_;
};

// Removes the files of one batch on a few threads at once, the caller's among them: most of an
// unlink's time is the kernel freeing the file's pages, blocks and inode, which runs side by side
// once the folder's entry is gone.
class FileRemover {
 public:
  FileRemover(const std::string& folder, int helpers) : folder_(folder) {
    for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { Serve(); });
  }
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;
  // Finishes the round under way first.
  ~FileRemover() {
    (void)Finish();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Starts removing every one of `files` on the helpers; a file already gone counts as removed.
  // `files` must stay alive until Finish returns. One round at a time, from one caller.
  void Begin(std::span<const std::string> files) {
    {
      std::lock_guard lock(mutex_);
      round_.emplace(files);
      ++round_number_;
    }
    wake_.notify_all();
  }

  // Removes with the helpers what is left of the round, then returns once all of it is done:
  // the round's first failure, as "remove <path>: Is a directory", or success.
  Result<void> Finish() {
    if (!round_) return {};
    Drain(*round_);
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return round_->helping == 0; });
    std::optional<platform::Error> failure = std::move(round_->failure);
    round_.reset();
    if (failure) return platform::Fail(std::move(*failure));
    return {};
  }

 private:
  struct Round {
    explicit Round(std::span<const std::string> names) : files(names) {}
    std::span<const std::string> files;
    std::atomic<size_t> next{0};
    int helping = 0;                         // helpers inside Drain; guarded by mutex_
    std::optional<platform::Error> failure;  // the first; guarded by mutex_
  };

  void Drain(Round& round) {
    for (size_t i = round.next.fetch_add(1); i < round.files.size(); i = round.next.fetch_add(1)) {
      const std::string& file = round.files[i];
      if (folder_.Remove(file) != 0 && errno != ENOENT) {
        platform::Error error = platform::SystemError("remove", file, errno);
        std::lock_guard lock(mutex_);
        if (!round.failure) round.failure = std::move(error);
      }
    }
  }

  void Serve() {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || (round_ && round_number_ != seen); });
      if (stopping_) return;
      seen = round_number_;
      Round& round = *round_;
      ++round.helping;
      lock.unlock();
      Drain(round);
      lock.lock();
      if (--round.helping == 0) finished_.notify_one();
    }
  }

  const OpenFolder folder_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::optional<Round> round_;  // guarded by mutex_ but for Finish's own reads
  uint64_t round_number_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Removes the pictures last used before `cut_off`, the oldest batch first, until none is left.
// Each batch's rows go, then its files, all under the pictures' locks: a lookup, a read or a
// download of one of them waits until both are gone, or finds both. While one batch's files go,
// the next batch is looked up and its rows removed under its own locks, the earlier batch's still
// held.
Result<void> TrimImages(App& app, const platform::Time& cut_off) {
  utils::HashLockWindow held(app.image_locks());
  std::vector<std::string> files;  // of the batch the remover is on
  // Declared after the locks and the names so that it ends first: a batch's files are gone
  // before its locks.
  FileRemover remover(app.folders().remote_image, kRemoverHelpers);
  auto batch = TRY(comic_center::EarliestRemoteImage(app.comic_center(), cut_off, kTrimBatch));
  while (!batch.empty()) {
    std::vector<std::string> keys;
    keys.reserve(batch.size());
    for (const RemoteImage& row : batch) keys.push_back(RemoteImageKey(row.file_server, row.path));
    if (!held.TryAdd(keys)) {
      TRY(remover.Finish());
      held.ReleaseOldest();
      if (!held.TryAdd(keys)) platform::Fatal("image locks not taken with none held");
    }
    // A hit answered before the locks were taken may have its stamp still queued; written, it
    // keeps its row out of the delete.
    app.cache_hit_stamper().Flush();
    const auto removed = TRY(comic_center::DeleteRemoteImages(app.comic_center(), batch, cut_off));
    Result<void> finished = remover.Finish();
    if (held.sets() > 1) held.ReleaseOldest();
    files.clear();
    for (const RemoteImage& row : removed) files.push_back(remotePath(app, row.local_path));
    remover.Begin(files);
    // The rows of this batch are gone already: its files go too before the failure is told.
    if (!finished) {
      (void)remover.Finish();
      return finished;
    }
    batch = TRY(comic_center::EarliestRemoteImage(app.comic_center(), cut_off, kTrimBatch));
  }
  return remover.Finish();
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
