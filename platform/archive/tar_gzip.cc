/*
 * Writes and reads gzip-compressed tar archives one entry at a time, on top of libarchive. Written
 * bytes go from the sink that Begin returns through libarchive's tar and gzip stages to the
 * output, and the archive has its end only once Close has succeeded. Reading chains a gzip source,
 * a header check and libarchive; Next selects an entry and `content` gives its bytes. Libarchive
 * calls back into this code for input and output, and the callbacks keep a stream's own error
 * aside so that it is reported in place of the library's text.
 */
#include "platform/archive/tar_gzip.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/zlib_inflation.h"

namespace platform {
namespace {

// The largest size an ustar header's eleven octal digits hold.
constexpr int64_t kMaxUstarSize = (int64_t{1} << 33) - 1;
constexpr size_t kReadBuffer = 64 * 1024;
// What the library hands the sink at a time.
constexpr int kWriteBlock = 64 * 1024;

}  // namespace

// ---- writing ----

struct TarGzWriter::Archive {
  ~Archive() {
    if (handle != nullptr) {
      // Freeing closes the archive and writes its end: an unfinished stream must not get one.
      // (Marking the handle failed instead would skip freeing the compressor's state.)
      discarding = !finished;
      archive_write_free(handle);
    }
  }

  // libarchive's output callback, with `self` being the Archive given to archive_write_open2. The
  // library gathers compressed output into blocks, so a failing sink may show up in a later call
  // than the one that supplied the bytes.
  static la_ssize_t Write(struct archive*, void* self, const void* data, size_t size) {
    auto* archive = static_cast<Archive*>(self);
    // Claims success without touching `out`, so freeing runs to its end while the output stays cut
    // off.
    if (archive->discarding) return static_cast<la_ssize_t>(size);
    auto written = archive->out->Write(std::span(static_cast<const uint8_t*>(data), size));
    if (!written) {
      // An Error cannot pass through the C interface: it is kept here, and the code that called
      // the library looks for it after a failure.
      archive->out_error = written.error();
      return -1;
    }
    return static_cast<la_ssize_t>(size);
  }

  struct archive* handle = nullptr;
  ByteSink* out = nullptr;
  std::optional<Error> out_error;
  bool finished = false;
  bool discarding = false;  // set while an unfinished archive is freed
};

// Handed out by Begin for each entry but not bound to one: a pointer kept from an earlier entry
// writes into the current one. Its Close is the inherited one that does nothing, so a short entry
// is noticed by the next Begin or by the writer's Close.
class TarGzWriter::EntryStream final : public ByteSink {
 public:
  explicit EntryStream(TarGzWriter& writer) : writer_(writer) {}
  Result<> Write(std::span<const uint8_t> bytes) override { return writer_.WriteData(bytes); }
  using ByteSink::Write;

 private:
  TarGzWriter& writer_;
};

TarGzWriter::TarGzWriter(std::unique_ptr<Archive> archive)
    : archive_(std::move(archive)), entry_(std::make_unique<EntryStream>(*this)) {}

TarGzWriter::~TarGzWriter() = default;

Result<std::unique_ptr<TarGzWriter>> TarGzWriter::Open(ByteSink& out, int level) {
  if (level < 1 || level > 9) return Failf(ErrorKind::kInvalidInput, "gzip level {}", level);
  auto archive = std::make_unique<Archive>();
  archive->out = &out;
  archive->handle = archive_write_new();
  if (archive->handle == nullptr) return Fail(ErrorKind::kUnavailable, "out of memory");
  struct archive* a = archive->handle;
  std::string level_text = std::to_string(level);
  if (archive_write_set_format_ustar(a) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_filter_option(a, "gzip", "compression-level", level_text.c_str()) !=
          ARCHIVE_OK ||
      // No time stamp in the gzip header.
      archive_write_set_filter_option(a, "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, kWriteBlock) != ARCHIVE_OK ||
      // The output ends where the stream does, without padding to a block size.
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open2(a, archive.get(), nullptr, &Archive::Write, nullptr, nullptr) !=
          ARCHIVE_OK) {
    if (archive->out_error) return Fail(*archive->out_error);
    const char* text = archive_error_string(a);
    return Failf(ErrorKind::kUnavailable, "tar writer: {}",
                 text != nullptr ? text : "setup failed");
  }
  return std::unique_ptr<TarGzWriter>(new TarGzWriter(std::move(archive)));
}

// Makes the first error permanent: Begin, WriteData and the first Close return it from then on,
// and a later error does not replace it. The caller at hand gets the error passed in.
std::unexpected<Error> TarGzWriter::Failed(Error error) {
  if (!failure_) failure_ = error;
  return std::unexpected(std::move(error));
}

Result<void> TarGzWriter::EndEntry() {
  // Checked here because libarchive would fill up a short entry with zeros without complaint.
  if (entry_left_ > 0) {
    return Failed(MakeError(ErrorKind::kInvalidInput,
                            "tar entry \"{}\" is {} bytes short of its {} bytes", entry_name_,
                            entry_left_, entry_size_));
  }
  return {};
}

Result<ByteSink*> TarGzWriter::Begin(std::string_view name, int64_t size) {
  if (failure_) return Fail(*failure_);
  if (closed_) return Fail(ErrorKind::kInvalidInput, "tar writer closed");
  TRY(EndEntry());
  if (size < 0 || size > kMaxUstarSize) {
    return Failed(
        MakeError(ErrorKind::kInvalidInput, "tar entry \"{}\": size {} out of range", name, size));
  }
  std::string name_text(name);
  struct archive_entry* entry = archive_entry_new();
  if (entry == nullptr) return Failed(Error{ErrorKind::kUnavailable, "out of memory"});
  archive_entry_copy_pathname(entry, name_text.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  // Mode, owner and time are fixed at zero whatever the content came from; the reader below looks
  // at none of them.
  archive_entry_set_perm(entry, 0);
  archive_entry_set_uid(entry, 0);
  archive_entry_set_gid(entry, 0);
  archive_entry_set_mtime(entry, 0, 0);
  archive_entry_set_size(entry, size);
  int status = archive_write_header(archive_->handle, entry);
  archive_entry_free(entry);
  if (status != ARCHIVE_OK) {
    if (archive_->out_error) return Failed(*archive_->out_error);
    const char* text = archive_error_string(archive_->handle);
    return Failed(MakeError(ErrorKind::kInvalidInput, "tar entry \"{}\": {}", name,
                            text != nullptr ? text : "header refused"));
  }
  entry_name_ = std::move(name_text);
  entry_size_ = static_cast<uint64_t>(size);
  entry_left_ = entry_size_;
  return entry_.get();
}

Result<void> TarGzWriter::WriteData(std::span<const uint8_t> bytes) {
  if (failure_) return Fail(*failure_);
  if (closed_) return Fail(ErrorKind::kInvalidInput, "tar writer closed");
  // A block that goes too far is refused whole: with 4 bytes left, a write of 5 adds nothing and
  // leaves the writer failed.
  if (bytes.size() > entry_left_) {
    return Failed(MakeError(ErrorKind::kInvalidInput,
                            "tar entry \"{}\" is longer than its {} bytes", entry_name_,
                            entry_size_));
  }
  while (!bytes.empty()) {
    la_ssize_t written = archive_write_data(archive_->handle, bytes.data(), bytes.size());
    // 0 is an error as well, as the loop would otherwise not advance.
    if (written <= 0) {
      if (archive_->out_error) return Failed(*archive_->out_error);
      const char* text = archive_error_string(archive_->handle);
      return Failed(MakeError(ErrorKind::kIo, "tar entry \"{}\": {}", entry_name_,
                              text != nullptr ? text : "write failed"));
    }
    bytes = bytes.subspan(static_cast<size_t>(written));
    entry_left_ -= static_cast<uint64_t>(written);
  }
  return {};
}

Result<void> TarGzWriter::Close() {
  if (closed_) return Fail(ErrorKind::kInvalidInput, "tar writer closed twice");
  // Set before the checks below, so a Close that failed cannot be tried again.
  closed_ = true;
  if (failure_) return Fail(*failure_);
  TRY(EndEntry());
  if (archive_write_close(archive_->handle) != ARCHIVE_OK) {
    if (archive_->out_error) return Failed(*archive_->out_error);
    const char* text = archive_error_string(archive_->handle);
    return Failed(
        MakeError(ErrorKind::kIo, "tar writer: {}", text != nullptr ? text : "close failed"));
  }
  // Reached only when the end was written; on the earlier returns the flag stays false and the
  // destructor discards what the library still holds.
  archive_->finished = true;
  return {};
}

// ---- reading ----

namespace {

// The gzip member read from `in`, inflated, its header and its trailer (CRC-32 and length)
// checked.
class GunzipSource final : public ByteSource {
 public:
  explicit GunzipSource(ByteSource& in) : inflation_(in, kReadBuffer) {}

  // 16 above the window bits: a gzip wrapper, not zlib's.
  Result<void> Init() { return inflation_.Init(16 + MAX_WBITS); }

  Result<size_t> Read(std::span<uint8_t> out) override {
    return inflation_.Read(out, [this](ZlibInflation::Fault fault) {
      const z_stream& stream = inflation_.stream();
      if (fault == ZlibInflation::Fault::kTruncated) {
        return Error{ErrorKind::kInvalidInput, inflation_.taken() == 0
                                                   ? "the stream ends before its gzip header"
                                                   : "the stream ends before its gzip trailer"};
      }
      // Damaged data comes back as one fault, so zlib's text is what tells a wrong header from the
      // rest. A trailer that does not match falls through with zlib's own words, such as
      // "incorrect data check".
      if (stream.total_out == 0 && stream.msg != nullptr &&
          std::string_view(stream.msg) == "incorrect header check") {
        return Error{ErrorKind::kInvalidInput, "not a gzip stream"};
      }
      return Error{ErrorKind::kInvalidInput, std::string("damaged gzip stream: ") +
                                                 (stream.msg != nullptr ? stream.msg : "bad data")};
    });
  }

  // Reads what is left of the member, so that its trailer is checked.
  Result<void> Finish() {
    std::vector<uint8_t> rest(kReadBuffer);
    while (TRY(Read(rest)) > 0) {
    }
    return {};
  }

 private:
  ZlibInflation inflation_;
};

// The value of the octal number field `field` of a tar header (leading blanks, then digits,
// then blanks or NULs), or the base-256 number GNU tar writes when the first byte has its high
// bit; none when it is neither or negative.
std::optional<int64_t> HeaderNumber(std::span<const uint8_t> field) {
  if (field.empty()) return std::nullopt;
  if (field[0] & 0x80) {
    if (field[0] != 0x80) return std::nullopt;  // negative, or past 2^63
    int64_t value = 0;
    for (uint8_t byte : field.subspan(1)) {
      // Tested before the shift: up to 2^55 - 1 the next byte still fits, giving at most 2^63 - 1.
      if (value > (INT64_MAX >> 8)) return std::nullopt;
      value = (value << 8) | byte;
    }
    return value;
  }
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  int64_t value = 0;
  size_t digits = 0;
  // No overflow test is needed, as the fields read here are 8 and 12 bytes long and twelve octal
  // digits take 36 bits. The digits 00000001750 give 1000.
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    value = value * 8 + (field[i] - '0');
  }
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// Passes a tar stream on, checking each header's checksum and size field on the way, so that a
// damaged header is told as such rather than as a stream the library does not recognise.
class TarHeaderCheck final : public ByteSource {
 public:
  explicit TarHeaderCheck(ByteSource& in) : in_(in) {}

  // Hands the bytes on unchanged while walking over the ones just read. Content is jumped over by
  // position, and a header split between two reads is collected in `header_` across calls. When a
  // check fails, the error takes the place of the whole read, so libarchive does not get the bad
  // block complete.
  Result<size_t> Read(std::span<uint8_t> out) override {
    const size_t count = TRY(in_.Read(out));
    size_t i = 0;
    while (i < count && !ended_) {
      const uint64_t at = offset_ + i;
      if (at < next_header_) {
        i += static_cast<size_t>(std::min<uint64_t>(count - i, next_header_ - at));
        continue;
      }
      const size_t take = std::min(count - i, kBlock - filled_);
      std::copy_n(out.begin() + static_cast<ptrdiff_t>(i), take, header_.begin() + filled_);
      filled_ += take;
      i += take;
      if (filled_ == kBlock) {
        TRY(CheckHeader());
        filled_ = 0;
      }
    }
    offset_ += count;
    return count;
  }

 private:
  static constexpr size_t kBlock = 512;

  Result<void> CheckHeader() {
    // A zero block begins the end of the archive: nothing after it is a header.
    if (std::ranges::all_of(header_, [](uint8_t byte) { return byte == 0; })) {
      ended_ = true;
      return {};
    }
    const std::span<const uint8_t> header(header_);
    const auto recorded = HeaderNumber(header.subspan(148, 8));
    int64_t unsigned_sum = 0;
    int64_t signed_sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      // The checksum is taken with its own eight bytes counted as blanks, as its value is not
      // known while it is being computed.
      const uint8_t byte = i >= 148 && i < 156 ? ' ' : header_[i];
      unsigned_sum += byte;
      // Some old tar programs summed signed chars, so either sum is accepted. They differ only
      // when a byte is 0x80 or more: 0xe9 counts as 233 or as -23.
      signed_sum += static_cast<int8_t>(byte);
    }
    if (!recorded || (*recorded != unsigned_sum && *recorded != signed_sum)) {
      return Failf(ErrorKind::kInvalidInput, "tar header at byte {}: bad checksum", next_header_);
    }
    const auto size = HeaderNumber(header.subspan(124, 12));
    if (!size) {
      return Failf(ErrorKind::kInvalidInput, "tar header at byte {}: bad size field", next_header_);
    }
    // Content is padded to whole blocks: a size of 1000 takes 1024 bytes, so after a header at 0
    // the next is at 1536, while a size of 0 puts it at 512.
    next_header_ += kBlock + (static_cast<uint64_t>(*size) + kBlock - 1) / kBlock * kBlock;
    return {};
  }

  ByteSource& in_;
  std::array<uint8_t, kBlock> header_{};
  size_t filled_ = 0;
  uint64_t offset_ = 0;       // of the next byte read
  uint64_t next_header_ = 0;  // where the next header begins
  bool ended_ = false;
};

}  // namespace

struct TarGzReader::Archive {
  ~Archive() {
    if (handle != nullptr) archive_read_free(handle);
  }

  // libarchive's input callback. The block handed over is `buffer` itself and holds until the next
  // call overwrites it; a count of 0 tells the library that the input has ended.
  static la_ssize_t Read(struct archive*, void* self, const void** block) {
    auto* archive = static_cast<Archive*>(self);
    auto got = archive->in->Read(archive->buffer);
    if (!got) {
      archive->in_error = got.error();
      return -1;
    }
    *block = archive->buffer.data();
    return static_cast<la_ssize_t>(*got);
  }

  struct archive* handle = nullptr;
  // Order matters: `checked` refers to `gunzip`, so it is declared after it and destroyed first.
  std::unique_ptr<GunzipSource> gunzip;
  std::unique_ptr<TarHeaderCheck> checked;
  ByteSource* in = nullptr;  // `checked`
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kReadBuffer);
  std::optional<Error> in_error;
};

// One object for all entries: it reads whichever entry Next returned last.
class TarGzReader::ContentStream final : public ByteSource {
 public:
  explicit ContentStream(TarGzReader& reader) : reader_(reader) {}
  Result<size_t> Read(std::span<uint8_t> out) override { return reader_.ReadContent(out); }

 private:
  TarGzReader& reader_;
};

TarGzReader::TarGzReader(std::unique_ptr<Archive> archive)
    : archive_(std::move(archive)), content_(std::make_unique<ContentStream>(*this)) {}

TarGzReader::~TarGzReader() = default;

std::unexpected<Error> TarGzReader::LibraryFailure(std::string_view fallback) {
  // A kept stream error says more than the library's own text, which knows only that the callback
  // failed.
  if (archive_->in_error) return std::unexpected(*archive_->in_error);
  const char* text = archive_error_string(archive_->handle);
  return Fail(ErrorKind::kInvalidInput,
              text != nullptr ? std::string(text) : std::string(fallback));
}

Result<std::unique_ptr<TarGzReader>> TarGzReader::Open(ByteSource& in) {
  auto archive = std::make_unique<Archive>();
  // The gzip member is ours to inflate and the headers ours to check, so that each fault is told
  // as what it is; the library reads the tar format alone.
  archive->gunzip = std::make_unique<GunzipSource>(in);
  TRY(archive->gunzip->Init());
  archive->checked = std::make_unique<TarHeaderCheck>(*archive->gunzip);
  archive->in = archive->checked.get();
  archive->handle = archive_read_new();
  if (archive->handle == nullptr) return Fail(ErrorKind::kUnavailable, "out of memory");
  struct archive* a = archive->handle;
  if (archive_read_support_format_tar(a) != ARCHIVE_OK) {
    return Fail(ErrorKind::kUnavailable, "tar reader: setup failed");
  }
  // The reader exists before the open so that LibraryFailure can report a failure in it.
  // libarchive is given the address of the Archive, which does not change when the unique_ptr is
  // moved.
  std::unique_ptr<TarGzReader> reader(new TarGzReader(std::move(archive)));
  if (archive_read_open(a, reader->archive_.get(), nullptr, &Archive::Read, nullptr) !=
      ARCHIVE_OK) {
    return reader->LibraryFailure("damaged tar stream");
  }
  return reader;
}

// Steps to the next entry, with libarchive skipping whatever content of the current one was left
// unread. The skipped bytes still pass through the inflater and the header check.
Result<std::optional<TarEntryHeader>> TarGzReader::Next() {
  struct archive_entry* entry = nullptr;
  int status;
  do {
    status = archive_read_next_header(archive_->handle, &entry);
  } while (status == ARCHIVE_RETRY);
  if (status == ARCHIVE_EOF) {
    // The archive's end is not the stream's: the gzip trailer still vouches for what came.
    TRY(archive_->gunzip->Finish());
    return std::nullopt;
  }
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return LibraryFailure("damaged tar stream");
  TarEntryHeader header;
  const char* name = archive_entry_pathname(entry);
  if (name != nullptr) header.name = name;
  header.size = archive_entry_size(entry);
  // A link counts as kOther even if its file type says regular, and so does an entry without a
  // name.
  bool regular = archive_entry_filetype(entry) == AE_IFREG &&
                 archive_entry_hardlink(entry) == nullptr &&
                 archive_entry_symlink(entry) == nullptr && name != nullptr;
  header.type = regular ? TarEntryType::kRegularFile : TarEntryType::kOther;
  return header;
}

ByteSource& TarGzReader::content() { return *content_; }

// Returns 0 once the current entry's content is used up, which is the end of `content()` until
// Next moves on.
Result<size_t> TarGzReader::ReadContent(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  la_ssize_t got;
  do {
    got = archive_read_data(archive_->handle, out.data(), out.size());
  } while (got == ARCHIVE_RETRY);
  if (got < 0 && got != ARCHIVE_WARN) return LibraryFailure("damaged tar entry");
  return static_cast<size_t>(std::max<la_ssize_t>(got, 0));
}

}  // namespace platform
