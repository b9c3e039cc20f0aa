// A ZIP reader over a file or a memory block: it reads the central directory (ZIP64 included),
// opens entries by exact name and streams their content, checking CRC-32 and sizes. It is the
// counterpart of our writer (see zip_writer.h for why both are ours) and reads what other
// writers produce as well.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/archive/stream.h"
#include "platform/archive/zip_methods.h"

namespace platform {

// One entry as the central directory records it.
struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_header_offset = 0;
};

// Makes the decoder of a registered method: a source of an entry's plain content over its
// stored bytes `encoded`.
using DecompressorFactory =
    std::function<Result<std::unique_ptr<ByteSource>>(std::unique_ptr<ByteSource> encoded)>;

// An open archive. Open and ReadWhole may run on several threads at once once methods are
// registered; entry streams may outlive the reader.
class ZipReader {
 public:
  // Opens the archive file at `path`. Fails with "<path>: <reason>": the system's text, "not a
  // zip file", or "damaged zip central directory".
  static Result<ZipReader> OpenFile(const std::string& path);
  // Opens an archive held in memory; fails with the reasons of OpenFile without a path.
  static Result<ZipReader> OpenMemory(std::vector<uint8_t> bytes);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // Lets entries of this archive use `method`, decoded by what `factory` makes. Methods 0
  // (stored) and 8 (Deflate) are known from the start; registering them replaces ours.
  void RegisterMethod(uint16_t method, DecompressorFactory factory);

  // The entries in central directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // The entry named exactly `name` (the first one if the name repeats), or null.
  const ZipEntry* Find(std::string_view name) const;

  // A stream of the entry's plain content. Fails with "zip entry \"<name>\" not found", or
  // "zip entry \"<name>\": <reason>" for an encrypted entry, an unknown method or a damaged
  // local header. Reads fail the same way on damaged data, "CRC-32 mismatch", "larger than its
  // recorded size" (reading stops there) and "smaller than its recorded size".
  Result<std::unique_ptr<ByteSource>> Open(std::string_view name) const;

  // The entry's whole content, checked as Open checks it. An entry recorded as larger than
  // `limit` fails with "zip entry \"<name>\" is larger than <limit> bytes" before reading.
  Result<std::vector<uint8_t>> ReadWhole(std::string_view name, uint64_t limit) const;

  class Storage;

 private:
  ZipReader(std::shared_ptr<const Storage> storage, std::vector<ZipEntry> entries,
            uint64_t data_end);
  static Result<ZipReader> Open(std::shared_ptr<const Storage> storage);

  std::shared_ptr<const Storage> storage_;
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string_view, size_t> index_;
  // Entry data ends where the central directory begins.
  uint64_t data_end_ = 0;
  std::map<uint16_t, DecompressorFactory> methods_;
};

}  // namespace platform
