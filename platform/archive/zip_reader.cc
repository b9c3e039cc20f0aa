/*
 * Reads zip archives held in a file or in memory. Opening one finds the central directory from the
 * end records, parses it into a list with a name index, and keeps both behind shared pointers to
 * const. Opening an entry looks its name up, checks its local header against the storage, and
 * stacks three sources: the raw byte range, a decoder chosen by method, and a check of size and
 * CRC-32. The range shares ownership of the storage and the check copies what it needs, so neither
 * refers back to the reader. An entry's content is verified only once its stream has been read
 * until it returns 0.
 */
#include "platform/archive/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "platform/archive/deflate.h"
#include "platform/archive/zip_format.h"
#include "platform/base/file.h"

namespace platform {

using namespace zip_format;

// The bytes an archive is read from; reads at an offset, safe from several threads.
class ZipReader::Storage {
 public:
  virtual ~Storage() = default;
  virtual uint64_t size() const = 0;
  // Fills all of `out` from `offset`, or fails ("unexpected end of file" past the end).
  virtual Result<> ReadAt(uint64_t offset, std::span<uint8_t> out) const = 0;
};

// Filled once by ReadDirectory and then shared as const between readers. The index keys point into
// the name strings of `entries`, so changing `entries` after indexing, or copying the whole
// struct, would leave keys viewing strings the copy does not own.
struct ZipReader::Directory {
  std::vector<ZipEntry> entries;
  // Views of the names in `entries`; the first entry of a repeated name wins.
  std::unordered_map<std::string_view, size_t> index;
  // Entry data ends where the central directory begins.
  uint64_t data_end = 0;
};

namespace {

constexpr uint64_t kMaxEndSearch = kEndSize + 0xffff;  // the record and the longest comment

class FileStorage final : public ZipReader::Storage {
 public:
  // Takes ownership of `fd`, which the destructor closes. The size is the one seen at opening and
  // is not refreshed; if the file shrinks later, ReadAt reports it.
  FileStorage(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileStorage() override { close(fd_); }
  uint64_t size() const override { return size_; }

  Result<> ReadAt(uint64_t offset, std::span<uint8_t> out) const override {
    // pread may deliver fewer bytes than asked, so the loop goes on until `out` is full. Passing
    // the offset explicitly leaves the descriptor's file position alone, which is what lets
    // threads share it.
    while (!out.empty()) {
      ssize_t count = pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
      if (count < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrorKind::kIo, std::strerror(errno));
      }
      // Zero bytes with room still left means the end of the file; without this return the loop
      // would spin for ever.
      if (count == 0) return Fail(ErrorKind::kInvalidInput, "unexpected end of file");
      out = out.subspan(static_cast<size_t>(count));
      offset += static_cast<uint64_t>(count);
    }
    return {};
  }

 private:
  int fd_;
  uint64_t size_;
};

class MemoryStorage final : public ZipReader::Storage {
 public:
  explicit MemoryStorage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }

  Result<> ReadAt(uint64_t offset, std::span<uint8_t> out) const override {
    // Succeeds at whatever offset, as FileStorage does, and keeps possibly null pointers away from
    // memcpy. An exhausted RangeSource makes such empty reads.
    if (out.empty()) return {};
    // Compares by subtraction because `offset` + size could wrap around.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
      return Fail(ErrorKind::kInvalidInput, "unexpected end of file");
    }
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  std::vector<uint8_t> bytes_;
};

// The stored bytes of one entry.
class RangeSource final : public ByteSource {
 public:
  RangeSource(std::shared_ptr<const ZipReader::Storage> storage, uint64_t offset, uint64_t size)
      : storage_(std::move(storage)), offset_(offset), rest_(size) {}

  // Returns 0 once `rest_` is used up, which callers take as the end. The position moves only
  // after ReadAt has succeeded, so a failed read leaves it where it was.
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t count = static_cast<size_t>(std::min<uint64_t>(out.size(), rest_));
    TRY(storage_->ReadAt(offset_, out.first(count)));
    offset_ += count;
    rest_ -= count;
    return count;
  }

 private:
  std::shared_ptr<const ZipReader::Storage> storage_;
  uint64_t offset_;
  uint64_t rest_;
};

// Checks the decoded content against the central directory: never more than the recorded size
// (reading stops one byte past it), and at the end the exact size and CRC-32. Every failure of
// the decoders below names the entry.
class CheckedSource final : public ByteSource {
 public:
  CheckedSource(const ZipEntry& entry, std::unique_ptr<ByteSource> decoded)
      : name_(entry.name), size_(entry.size), crc_(entry.crc32), decoded_(std::move(decoded)) {}

  Result<size_t> Read(std::span<uint8_t> out) override {
    // An empty `out` must not reach the decoder: its 0 would be taken for the end of the content
    // and the size check below would fail too early.
    if (ended_ || out.empty()) return 0;
    const uint64_t left = size_ - read_;
    // Leaves room for one byte too many, so that oversized content shows itself. With a recorded
    // size of 10, 8 bytes read and a 4096-byte buffer, the decoder gets 3 bytes of room; if it
    // fills them, `read_` becomes 11 and the read fails.
    if (left < out.size()) out = out.first(static_cast<size_t>(left) + 1);
    Result<size_t> count = decoded_->Read(out);
    if (!count) {
      return Failf(count.error().kind, "zip entry \"{}\": {}", name_, count.error().message);
    }
    if (*count == 0) {
      // Set before the checks, so a failure found at the end is reported once and later calls
      // return 0. A caller has to act on the first error.
      ended_ = true;
      if (read_ < size_)
        return Failf(ErrorKind::kInvalidInput, "zip entry \"{}\": smaller than its recorded size",
                     name_);
      if (running_crc_ != crc_)
        return Failf(ErrorKind::kInvalidInput, "zip entry \"{}\": CRC-32 mismatch", name_);
      return 0;
    }
    read_ += *count;
    if (read_ > size_) {
      ended_ = true;
      return Failf(ErrorKind::kInvalidInput, "zip entry \"{}\": larger than its recorded size",
                   name_);
    }
    // The checksum runs over the decoded bytes as they pass, starting from 0, which is also the
    // CRC-32 of an empty entry.
    running_crc_ = Crc32(running_crc_, out.first(*count));
    return *count;
  }

 private:
  std::string name_;
  uint64_t size_;
  uint32_t crc_;
  std::unique_ptr<ByteSource> decoded_;
  uint64_t read_ = 0;
  uint32_t running_crc_ = 0;
  bool ended_ = false;
};

Result<std::vector<uint8_t>> ReadRange(const ZipReader::Storage& storage, uint64_t offset,
                                       uint64_t size) {
  // Checked before the buffer is allocated, so a size claimed by the archive cannot ask for more
  // memory than the storage has bytes.
  if (offset > storage.size() || size > storage.size() - offset) {
    return Fail(ErrorKind::kInvalidInput, "damaged zip central directory");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  TRY(storage.ReadAt(offset, bytes));
  return bytes;
}

// Where the central directory lies, from the end records.
struct DirectoryPlace {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t count = 0;
  // The first byte after the directory's place: the ZIP64 end record or the end record.
  uint64_t end = 0;
};

// Scans backwards for the end record, lets a ZIP64 end record override its values, then checks
// that the directory fits before those records. The offsets in the result count from the start of
// the storage.
Result<DirectoryPlace> FindDirectory(const ZipReader::Storage& storage) {
  const uint64_t file_size = storage.size();
  if (file_size < kEndSize) return Fail(ErrorKind::kInvalidInput, "not a zip file");
  // At most 22 + 65535 = 65557 bytes are searched. A 100000-byte file without a comment is read
  // from 34443; its end record is found at 65535 in the tail, so `place.end` is 99978.
  const uint64_t tail_start = file_size - std::min(file_size, kMaxEndSearch);
  const std::vector<uint8_t> tail = TRY(ReadRange(storage, tail_start, file_size - tail_start));

  // The last end record whose comment fits in the file.
  std::optional<size_t> end_at;
  // The decrement in the condition makes the first position tried the last one where a whole
  // record fits, and position 0 is still tried. The size check above keeps the start value from
  // wrapping.
  for (size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (U32At(tail, at) == kEndSignature && at + kEndSize + U16At(tail, at + 20) <= tail.size()) {
      end_at = at;
      break;
    }
  }
  if (!end_at) return Fail(ErrorKind::kInvalidInput, "not a zip file");
  const std::span<const uint8_t> end = std::span(tail).subspan(*end_at, kEndSize);
  DirectoryPlace place;
  place.count = U16At(end, 10);
  place.size = U32At(end, 12);
  place.offset = U32At(end, 16);
  place.end = tail_start + *end_at;
  // These are the number of this disk, the disk where the directory starts, and the entry count on
  // this disk against the total.
  if (U16At(end, 4) != 0 || U16At(end, 6) != 0 || U16At(end, 8) != U16At(end, 10)) {
    return Fail(ErrorKind::kUnavailable, "multi-disk zip archives are not supported");
  }

  // A ZIP64 locator right before the end record points to the ZIP64 end record.
  if (place.end >= kZip64LocatorSize) {
    std::vector<uint8_t> locator(kZip64LocatorSize);
    TRY(storage.ReadAt(place.end - kZip64LocatorSize, locator));
    if (U32At(locator, 0) == kZip64LocatorSignature) {
      const uint64_t zip64_end_offset = U64At(locator, 8);
      // The 56-byte ZIP64 end record must lie wholly before the 20-byte locator. With the end
      // record at 1000, its offset may be at most 1000 - 20 - 56 = 924. The first condition keeps
      // that subtraction from wrapping.
      if (place.end < kZip64LocatorSize + kZip64EndSize ||
          zip64_end_offset > place.end - kZip64LocatorSize - kZip64EndSize) {
        return Fail(ErrorKind::kInvalidInput, "damaged zip central directory");
      }
      std::vector<uint8_t> zip64_end(kZip64EndSize);
      TRY(storage.ReadAt(zip64_end_offset, zip64_end));
      if (U32At(zip64_end, 0) != kZip64EndSignature)
        return Fail(ErrorKind::kInvalidInput, "damaged zip central directory");
      // All three values are replaced, whether or not the short fields were saturated. The
      // directory must now end before the ZIP64 record, so `place.end` moves back as well.
      place.count = U64At(zip64_end, 32);
      place.size = U64At(zip64_end, 40);
      place.offset = U64At(zip64_end, 48);
      place.end = zip64_end_offset;
    }
  }
  // The directory may stop short of `place.end`, but must not reach past it. The offset is tested
  // first so that the subtraction cannot wrap.
  if (place.offset > place.end || place.size > place.end - place.offset) {
    return Fail(ErrorKind::kInvalidInput, "damaged zip central directory");
  }
  return place;
}

// Replaces the saturated 32-bit fields of `entry` with the values of its ZIP64 extra field.
Result<> ApplyZip64Extra(std::span<const uint8_t> extra, ZipEntry& entry, bool big_size,
                         bool big_compressed, bool big_offset) {
  // The extra field is a run of blocks, each a 2-byte id, a 2-byte length and that many bytes.
  // Foreign ids are stepped over; a block claiming more than is left ends the walk.
  while (extra.size() >= 4) {
    const uint16_t id = U16At(extra, 0);
    const uint16_t length = U16At(extra, 2);
    if (4u + length > extra.size()) break;
    if (id == kZip64ExtraId) {
      std::span<const uint8_t> fields = extra.subspan(4, length);
      // The block holds only the saturated values, in this fixed order, so a value's position
      // depends on those before it. With size and offset saturated but not the compressed size,
      // the size is at byte 0 and the offset at byte 8.
      for (auto [wanted, target] :
           {std::pair{big_size, &entry.size}, std::pair{big_compressed, &entry.compressed_size},
            std::pair{big_offset, &entry.local_header_offset}}) {
        if (!wanted) continue;
        if (fields.size() < 8)
          return Fail(ErrorKind::kInvalidInput, "damaged zip central directory");
        *target = U64At(fields, 0);
        fields = fields.subspan(8);
      }
      return {};
    }
    extra = extra.subspan(4u + length);
  }
  // No ZIP64 block was found, which is fine unless a saturated field needed its real value from
  // one.
  if (big_size || big_compressed || big_offset)
    return Fail(ErrorKind::kInvalidInput, "damaged zip central directory");
  return {};
}

Result<std::vector<ZipEntry>> ReadEntries(const ZipReader::Storage& storage,
                                          const DirectoryPlace& place) {
  const std::vector<uint8_t> directory = TRY(ReadRange(storage, place.offset, place.size));
  std::vector<ZipEntry> entries;
  // The count is only a claim, so the reservation is capped by how many bare headers could fit: a
  // 4600-byte directory claiming a million entries reserves 100.
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(place.count, place.size / 46)));
  std::span<const uint8_t> rest(directory);
  for (uint64_t i = 0; i < place.count; ++i) {
    if (rest.size() < kCentralHeaderSize || U32At(rest, 0) != kCentralHeaderSignature) {
      return Fail(ErrorKind::kInvalidInput, "damaged zip central directory");
    }
    const size_t name_length = U16At(rest, 28);
    const size_t extra_length = U16At(rest, 30);
    const size_t comment_length = U16At(rest, 32);
    const size_t record_size = kCentralHeaderSize + name_length + extra_length + comment_length;
    if (rest.size() < record_size)
      return Fail(ErrorKind::kInvalidInput, "damaged zip central directory");

    ZipEntry& entry = entries.emplace_back();
    entry.flags = U16At(rest, 8);
    entry.method = U16At(rest, 10);
    entry.crc32 = U32At(rest, 16);
    entry.compressed_size = U32At(rest, 20);
    entry.size = U32At(rest, 24);
    entry.local_header_offset = U32At(rest, 42);
    entry.name.assign(reinterpret_cast<const char*>(rest.data()) + kCentralHeaderSize, name_length);
    // The three conditions are evaluated before the call, so they see the 32-bit values and not
    // what the call writes over them.
    TRY(ApplyZip64Extra(rest.subspan(kCentralHeaderSize + name_length, extra_length), entry,
                        entry.size == kMax32, entry.compressed_size == kMax32,
                        entry.local_header_offset == kMax32));
    rest = rest.subspan(record_size);
  }
  return entries;
}

}  // namespace

// The origin decides how strictly Open(name) checks: with kReused, the local header's name must
// match the directory's too.
ZipReader::ZipReader(std::shared_ptr<const Storage> storage,
                     std::shared_ptr<const Directory> directory, DirectoryOrigin origin)
    : storage_(std::move(storage)),
      directory_(std::move(directory)),
      reused_directory_(origin == DirectoryOrigin::kReused) {}

ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

const std::vector<ZipEntry>& ZipReader::entries() const { return directory_->entries; }

// The identity is taken from the opened descriptor, not from the path, so it describes the very
// file that will be read even if the path is replaced meanwhile.
Result<std::shared_ptr<const ZipReader::Storage>> ZipReader::OpenStorage(const std::string& path,
                                                                         FileIdentity& identity) {
  // A FIFO or a device named by the caller must not hold the open for ever.
  UniqueFd opened = TRY(OpenRegularFile(path));
  struct stat status {};
  if (fstat(opened.get(), &status) != 0) return SystemFailure("stat", path, errno);
  // From here the descriptor has no owner until FileStorage takes it, so no early return may be
  // added in between.
  const int fd = opened.release();
  constexpr int64_t kBillion = 1'000'000'000;
  // Times become single nanosecond counts: 5 s and 20 ns give 5000000020. The seconds are widened
  // to 64 bits before the multiplication.
  identity = FileIdentity{
      .device = static_cast<uint64_t>(status.st_dev),
      .inode = static_cast<uint64_t>(status.st_ino),
      .size = static_cast<uint64_t>(status.st_size),
      .modified_ns = int64_t{status.st_mtim.tv_sec} * kBillion + status.st_mtim.tv_nsec,
      .changed_ns = int64_t{status.st_ctim.tv_sec} * kBillion + status.st_ctim.tv_nsec,
  };
  return std::make_shared<const FileStorage>(fd, identity.size);
}

Result<std::shared_ptr<const ZipReader::Directory>> ZipReader::ReadDirectory(
    const Storage& storage) {
  const DirectoryPlace place = TRY(FindDirectory(storage));
  auto directory = std::make_shared<Directory>();
  directory->entries = TRY(ReadEntries(storage, place));
  directory->data_end = place.offset;
  directory->index.reserve(directory->entries.size());
  // Runs only after `entries` has its final content, since the keys view its strings. emplace
  // leaves an existing key alone, which is how the first of several equal names wins.
  for (size_t i = 0; i < directory->entries.size(); ++i) {
    directory->index.emplace(directory->entries[i].name, i);
  }
  return directory;
}

Result<ZipReader> ZipReader::OpenFile(const std::string& path) {
  FileIdentity identity;
  std::shared_ptr<const Storage> storage = TRY(OpenStorage(path, identity));
  Result<ZipReader> reader = Open(std::move(storage));
  if (!reader) return Failf(reader.error().kind, "{}: {}", path, reader.error().message);
  return reader;
}

Result<ZipReader> ZipReader::OpenMemory(std::vector<uint8_t> bytes) {
  return Open(std::make_shared<const MemoryStorage>(std::move(bytes)));
}

Result<ZipReader> ZipReader::Open(std::shared_ptr<const Storage> storage) {
  std::shared_ptr<const Directory> directory = TRY(ReadDirectory(*storage));
  return ZipReader(std::move(storage), std::move(directory), DirectoryOrigin::kRead);
}

// Replaces an earlier factory for the same method. Open(name) looks the factory up when called, so
// register before opening entries that need it.
void ZipReader::RegisterMethod(uint16_t method, DecompressorFactory factory) {
  methods_[method] = std::move(factory);
}

// The pointer leads into the shared directory and is valid as long as that directory is kept
// alive.
const ZipEntry* ZipReader::Find(std::string_view name) const {
  auto found = directory_->index.find(name);
  return found == directory_->index.end() ? nullptr : &directory_->entries[found->second];
}

Result<std::unique_ptr<ByteSource>> ZipReader::Open(std::string_view name) const {
  const ZipEntry* entry = Find(name);
  if (entry == nullptr) return Failf(ErrorKind::kNotFound, "zip entry \"{}\" not found", name);
  auto fail = [&](ErrorKind kind, std::string_view reason) {
    return Failf(kind, "zip entry \"{}\": {}", entry->name, reason);
  };
  if (entry->flags & kFlagEncrypted)
    return fail(ErrorKind::kUnavailable, "encrypted entries are not supported");

  const uint64_t data_end = directory_->data_end;
  // A reused directory's entry is read with its local name, which must be the one looked up.
  const size_t header_size = kLocalHeaderSize + (reused_directory_ ? entry->name.size() : 0);
  std::vector<uint8_t> header(header_size);
  // The order matters: the bounds are tested before the read, and the signature is looked at only
  // once the read has filled `header`.
  if (entry->local_header_offset > data_end ||
      data_end - entry->local_header_offset < header_size ||
      !storage_->ReadAt(entry->local_header_offset, header) ||
      U32At(header, 0) != kLocalHeaderSignature) {
    return fail(ErrorKind::kInvalidInput, "damaged local header");
  }
  // Comparing the lengths first means that equal leading bytes of a longer local name do not pass
  // as a match.
  if (reused_directory_ && (U16At(header, 26) != entry->name.size() ||
                            std::memcmp(header.data() + kLocalHeaderSize, entry->name.data(),
                                        entry->name.size()) != 0)) {
    return fail(ErrorKind::kInvalidInput, "damaged local header");
  }
  // Uses the local header's own name and extra lengths, as its extra field may differ from the
  // central one. A header at 100 with an 8-byte name and 20 extra bytes puts the data at 100 + 30
  // + 8 + 20 = 158.
  const uint64_t data_offset =
      entry->local_header_offset + kLocalHeaderSize + U16At(header, 26) + U16At(header, 28);
  if (data_offset > data_end || entry->compressed_size > data_end - data_offset) {
    return fail(ErrorKind::kInvalidInput, "damaged local header");
  }

  auto stored = std::make_unique<RangeSource>(storage_, data_offset, entry->compressed_size);
  std::unique_ptr<ByteSource> decoded;
  // Registered methods are looked up first, so a factory registered for Stored or Deflate takes
  // the place of the built-in handling.
  if (auto registered = methods_.find(entry->method); registered != methods_.end()) {
    Result<std::unique_ptr<ByteSource>> made = registered->second(std::move(stored));
    if (!made) return fail(made.error().kind, made.error().message);
    decoded = std::move(*made);
  } else if (entry->method == kMethodStored) {
    decoded = std::move(stored);
  } else if (entry->method == kMethodDeflate) {
    Result<std::unique_ptr<ByteSource>> made = NewRawInflater(std::move(stored));
    if (!made) return fail(made.error().kind, made.error().message);
    decoded = std::move(*made);
  } else {
    return fail(ErrorKind::kUnavailable,
                fmt::format("unsupported compression method {}", entry->method));
  }
  return std::make_unique<CheckedSource>(*entry, std::move(decoded));
}

// The limit is tested against the recorded size before anything is decoded, and the checked stream
// then holds the content to that size. An unknown name passes the first test and gets its error
// from Open.
Result<std::vector<uint8_t>> ZipReader::ReadWhole(std::string_view name, uint64_t limit) const {
  const ZipEntry* entry = Find(name);
  if (entry != nullptr && entry->size > limit) {
    return Failf(ErrorKind::kInvalidInput, "zip entry \"{}\" is larger than {} bytes", name, limit);
  }
  std::unique_ptr<ByteSource> stream = TRY(Open(name));
  // The buffer grows as the bytes come: the recorded size is only a claim until they have.
  constexpr size_t kFirstRoom = 64 * 1024;
  // `entry` cannot be null here, because Open has just found the same name.
  const size_t recorded = static_cast<size_t>(entry->size);
  std::vector<uint8_t> bytes(std::min(recorded, kFirstRoom));
  size_t filled = 0;
  // The last read, into a byte of spare room, meets the end and its checks.
  uint8_t spare = 0;
  while (true) {
    // Doubles up to the recorded size: for 150000 bytes the buffer goes 65536, 131072, 150000. An
    // entry recorded as empty has no buffer and goes straight to the spare byte.
    if (filled == bytes.size() && bytes.size() < recorded) {
      bytes.resize(std::min(recorded, bytes.size() * 2));
    }
    // The room is never empty, since an empty read returns 0 without running the end checks and
    // would look like a good end. A byte landing in `spare` would exceed the recorded size, so the
    // stream fails instead of returning it.
    std::span<uint8_t> room =
        filled < bytes.size() ? std::span(bytes).subspan(filled) : std::span(&spare, 1);
    size_t count = TRY(stream->Read(room));
    if (count == 0) break;
    filled += count;
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace platform
