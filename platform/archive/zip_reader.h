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

// The identity of an opened file: when none of these changed, neither did the file, short of a
// rewrite within the granularity of the file system's time stamps.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

class ZipDirectoryCache;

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
  const std::vector<ZipEntry>& entries() const;

  // The entry named exactly `name` (the first one if the name repeats), or null.
  const ZipEntry* Find(std::string_view name) const;

  // A stream of the entry's plain content. Fails with "zip entry \"<name>\" not found", or
  // "zip entry \"<name>\": <reason>" for an encrypted entry, an unknown method or a damaged
  // local header. Reads fail the same way on damaged data, "CRC-32 mismatch", "larger than its
  // recorded size" (reading stops there) and "smaller than its recorded size".
  Result<std::unique_ptr<ByteSource>> Open(std::string_view name) const;

  // The entry's whole content, checked as Open checks it. An entry recorded as larger than
  // `limit` fails with "zip entry \"<name>\" is larger than <limit> bytes" before reading; the
  // memory held grows with the bytes read, never past twice their number.
  Result<std::vector<uint8_t>> ReadWhole(std::string_view name, uint64_t limit) const;

  // Whether the central directory was kept from an earlier opening (ZipDirectoryCache) rather
  // than read by this one. Such a reader also checks each entry's local name against the one
  // looked up, so that a directory kept from a file since rewritten fails rather than misreads.
  bool reused_directory() const { return reused_directory_; }

  class Storage;
  // The parsed central directory: immutable, shared by every reader of the same file.
  struct Directory;

 private:
  friend class ZipDirectoryCache;
  enum class DirectoryOrigin { kRead, kReused };

  ZipReader(std::shared_ptr<const Storage> storage, std::shared_ptr<const Directory> directory,
            DirectoryOrigin origin);
  static Result<ZipReader> Open(std::shared_ptr<const Storage> storage);
  // The file at `path` opened for reading, and its identity; errors as OpenFile's.
  static Result<std::shared_ptr<const Storage>> OpenStorage(const std::string& path,
                                                            FileIdentity& identity);
  // Parses the directory of `storage`; errors as OpenMemory's.
  static Result<std::shared_ptr<const Directory>> ReadDirectory(const Storage& storage);

  std::shared_ptr<const Storage> storage_;
  std::shared_ptr<const Directory> directory_;
  bool reused_directory_ = false;
  std::map<uint16_t, DecompressorFactory> methods_;
};

}  // namespace platform
