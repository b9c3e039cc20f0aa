// Central directories kept between openings of the same archive files. A viewer reads an archive
// one entry per call, each call opening the file anew; parsing the directory costs in proportion
// to the archive's entries, while the entry itself costs the same in any archive. Keeping the
// parsed directory makes a call's cost independent of the archive's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/archive/zip_reader.h"
#include "platform/base/result.h"

namespace platform {

// A small cache of parsed central directories keyed by path and checked against the identity of
// the file each opening finds there (device, inode, size, modification and status-change times).
// Thread-safe: its lock guards the table alone and is never held while a file is read.
class ZipDirectoryCache {
 public:
  // Keeps the directories of at most `capacity` files (at least one), forgetting the one used
  // least recently beyond that.
  explicit ZipDirectoryCache(size_t capacity);
  ZipDirectoryCache(const ZipDirectoryCache&) = delete;
  ZipDirectoryCache& operator=(const ZipDirectoryCache&) = delete;

  // The archive file at `path`, opened anew over the directory kept from an earlier opening of
  // the same file, or over one read now and then kept. Errors as ZipReader::OpenFile's.
  Result<ZipReader> Open(const std::string& path);

  // The same, but always reading the directory now and keeping it in place of the earlier one:
  // for a caller whose read over a reused directory failed (a file rewritten in place within the
  // time stamps' granularity is found only there).
  Result<ZipReader> Reopen(const std::string& path);

 private:
  enum class Reuse { kAllowed, kRefused };
  struct Kept {
    FileIdentity identity;
    std::shared_ptr<const ZipReader::Directory> directory;
    uint64_t last_use = 0;
  };

  Result<ZipReader> OpenWith(const std::string& path, Reuse reuse);
  std::shared_ptr<const ZipReader::Directory> Find(const std::string& path,
                                                   const FileIdentity& identity);
  void Keep(const std::string& path, const FileIdentity& identity,
            std::shared_ptr<const ZipReader::Directory> directory);

  const size_t capacity_;
  std::mutex mutex_;
  std::map<std::string, Kept, std::less<>> kept_;  // guarded by mutex_
  uint64_t uses_ = 0;                              // guarded by mutex_
};

}  // namespace platform
