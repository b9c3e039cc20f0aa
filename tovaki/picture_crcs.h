// The CRC-32s of picture files already read into a CBZ, kept so that the next CBZ of the same
// comic announces each picture's CRC-32 in its header without reading the file twice.
//
// A file is known by its device, inode, size, modification and status-change times: replacing or
// rewriting it changes at least one of them. A CRC-32 is remembered only for a file last modified
// a few seconds before it was read, so that a rewrite within the same tick of a coarse file-system
// clock cannot leave its times as they were.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/archive/zip_reader.h"

namespace tovaki {

class PictureCrcs {
 public:
  // How a file looked when its CRC-32 was taken.
  using Key = platform::FileIdentity;
  static Key KeyOf(const struct stat& info);

  // Entries kept per generation: when one fills, the older one is dropped, so that at most twice
  // this many are held (a few megabytes) and those used lately stay.
  static constexpr size_t kGeneration = 32768;
  // How long before its reading a file must have been modified last for its CRC-32 to be kept.
  static constexpr int64_t kSettledNs = 3'000'000'000;

  // The CRC-32 taken of the file `key` describes, if any. Thread-safe.
  std::optional<uint32_t> Find(const Key& key);
  // Remembers `crc` for `key` when the file had settled by `read_at_ns` (nanoseconds since the
  // Unix epoch). Thread-safe.
  void Keep(const Key& key, uint32_t crc, int64_t read_at_ns);

 private:
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  using Table = std::unordered_map<Key, uint32_t, KeyHash>;

  std::mutex mutex_;  // guards the tables, held for table work only
  Table current_;
  Table previous_;
};

}  // namespace tovaki
