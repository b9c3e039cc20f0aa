/*
 * Opens ZIP files over a table of parsed directories, so that a file unchanged since an earlier
 * opening needs no new parsing. Each opening opens the file first and then looks for a directory
 * under the same path and identity; if none fits or reuse is refused, it reads one and stores it.
 * Table and readers share directories by pointer, so one dropped from the table lives on while a
 * reader uses it.
 */
#include "platform/archive/zip_directory_cache.h"

#include <algorithm>
#include <utility>

namespace platform {

ZipDirectoryCache::ZipDirectoryCache(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

Result<ZipReader> ZipDirectoryCache::Open(const std::string& path) {
  return OpenWith(path, Reuse::kAllowed);
}

Result<ZipReader> ZipDirectoryCache::Reopen(const std::string& path) {
  return OpenWith(path, Reuse::kRefused);
}

Result<ZipReader> ZipDirectoryCache::OpenWith(const std::string& path, Reuse reuse) {
  FileIdentity identity;
  std::shared_ptr<const ZipReader::Storage> storage = TRY(ZipReader::OpenStorage(path, identity));
  if (reuse == Reuse::kAllowed) {
    if (auto directory = Find(path, identity)) {
      return ZipReader(std::move(storage), std::move(directory),
                       ZipReader::DirectoryOrigin::kReused);
    }
  }
  // Runs without the lock, so two threads may parse the same file at once; the later Keep then
  // replaces the earlier result.
  Result<std::shared_ptr<const ZipReader::Directory>> directory =
      ZipReader::ReadDirectory(*storage);
  if (!directory) return Failf(directory.error().kind, "{}: {}", path, directory.error().message);
  Keep(path, identity, *directory);
  return ZipReader(std::move(storage), std::move(*directory), ZipReader::DirectoryOrigin::kRead);
}

std::shared_ptr<const ZipReader::Directory> ZipDirectoryCache::Find(const std::string& path,
                                                                    const FileIdentity& identity) {
  std::lock_guard lock(mutex_);
  auto found = kept_.find(path);
  // An entry with another identity is left in place; the Keep that follows a successful read
  // overwrites it.
  if (found == kept_.end() || found->second.identity != identity) return nullptr;
  found->second.last_use = ++uses_;
  return found->second.directory;
}

void ZipDirectoryCache::Keep(const std::string& path, const FileIdentity& identity,
                             std::shared_ptr<const ZipReader::Directory> directory) {
  // The directory a table entry drops is released after the lock, with the last reader using it.
  std::shared_ptr<const ZipReader::Directory> dropped;
  std::lock_guard lock(mutex_);
  auto [at, added] = kept_.try_emplace(path);
  if (!added) dropped = std::move(at->second.directory);
  at->second = Kept{identity, std::move(directory), ++uses_};
  // Each call adds at most one entry, so removing one is enough. The newest has the highest count
  // and stays: with capacity 2 and counts 5 and 3, a new entry gets at least 6 and the one with 3
  // goes.
  if (kept_.size() > capacity_) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
      return a.second.last_use < b.second.last_use;
    });
    dropped = std::move(oldest->second.directory);
    kept_.erase(oldest);
  }
}

}  // namespace platform
