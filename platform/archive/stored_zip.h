// The records of a ZIP archive whose entries are all stored (method 0) with their sizes and
// CRC-32s known before their content, as for files copied into an archive unchanged.
//
// Each local header carries the entry's CRC-32 and sizes and no data descriptor follows: streaming
// readers that refuse data descriptors on stored entries read such an archive, and its exact
// length is known before its first byte. Only the records are built here; the caller sends each
// entry's content itself right after its header, so that content can go from a file to its
// destination without passing through another buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace platform {

// One stored entry: its name (written exactly as given), the length of its content and the
// CRC-32 of that content.
struct StoredEntry {
  std::string_view name;
  uint64_t size = 0;
  uint32_t crc = 0;
};

// Builds the records of one archive, entry after entry. ZIP64 records are added where an entry
// or the archive passes 4 GiB or the archive holds 65,535 entries or more. Not thread-safe.
class StoredZipRecords {
 public:
  // The length of the local header AppendLocalHeader appends for `entry`.
  static uint64_t LocalHeaderSize(const StoredEntry& entry);

  // Appends to `out` the local header of the next entry, which begins where the previous
  // entry's content ended; exactly entry.size bytes of content must follow it in the archive.
  // Fails on an empty name or one longer than 65,535 bytes, and after AppendDirectory.
  Result<> AppendLocalHeader(const StoredEntry& entry, std::vector<uint8_t>& out);

  // Appends the central directory and the end records; the archive is then complete. Fails when
  // called twice.
  Result<> AppendDirectory(std::vector<uint8_t>& out);

 private:
  struct Record {
    std::string name;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint64_t offset = 0;
  };

  std::vector<Record> records_;
  uint64_t offset_ = 0;
  bool finished_ = false;
};

// The exact number of bytes of the archive of `entries` in order: StoredZipRecords' records and
// the contents. Fails as AppendLocalHeader does. Thread-safe.
Result<uint64_t> StoredZipSize(std::span<const StoredEntry> entries);

}  // namespace platform
