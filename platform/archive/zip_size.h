// The exact length of a ZIP archive of stored entries, known before any of it is written, so
// that an archive streamed on the fly can announce its length.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

// One entry to come: its name and the number of bytes of its content.
struct StoredEntrySize {
  std::string_view name;
  uint64_t size = 0;
};

// The number of bytes ZipWriter writes for `entries`, in order, each begun with
// Compression::Stored() and its size as the size hint and given exactly that many bytes, and
// then closed: local headers, contents, data descriptors, central directory, and the ZIP64
// records where the writer adds them. Thread-safe.
uint64_t StoredZipSize(std::span<const StoredEntrySize> entries);

}  // namespace platform
