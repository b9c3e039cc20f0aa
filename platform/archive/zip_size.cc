#include "platform/archive/zip_size.h"

#include "platform/archive/zip_format.h"

namespace platform {

using namespace zip_format;

// Mirrors ZipWriter record by record (zip_writer.cc); the tests hold the two together.
uint64_t StoredZipSize(std::span<const StoredEntrySize> entries) {
  constexpr uint64_t kZip64LocalExtra = 4 + 16;
  uint64_t offset = 0;
  uint64_t directory = 0;
  for (const StoredEntrySize& entry : entries) {
    const bool big_size = entry.size >= kMax32;  // stored: the compressed size is the size
    const uint64_t local_offset = offset;
    offset += kLocalHeaderSize + entry.name.size() + (big_size ? kZip64LocalExtra : 0);
    offset += entry.size;
    offset += 8 + (big_size ? 16 : 8);  // signature and CRC-32, then the two sizes
    const bool big_offset = local_offset >= kMax32;
    const uint64_t fields = (big_size ? 2 : 0) + (big_offset ? 1 : 0);
    directory += kCentralHeaderSize + entry.name.size() + (fields > 0 ? 4 + 8 * fields : 0);
  }
  uint64_t size = offset + directory;
  if (entries.size() >= kMax16 || directory >= kMax32 || offset >= kMax32) {
    size += kZip64EndSize + kZip64LocatorSize;
  }
  return size + kEndSize;
}

}  // namespace platform
