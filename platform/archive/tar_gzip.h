// Gzip-compressed tar streams, written into a byte sink and read from a byte source, for carrying
// a set of named entries over a connection. Both directions go through libarchive, which knows
// the ustar header fields and the gzip member format; nothing outside this facility sees it.
//
// The writer makes one gzip member (no file name, modification time 0) holding a POSIX ustar
// stream of regular files with permission bits 0, owner and group ids 0, empty owner and group
// names and modification time 0, ended by the two zero blocks and nothing after them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/archive/stream.h"
#include "platform/base/result.h"

namespace platform {

// zlib's balance of time and size, the level gzip itself uses when given none.
inline constexpr int kGzipDefaultLevel = 6;

// Writes entries one after the other. Not thread-safe.
class TarGzWriter {
 public:
  // A writer into `out`, which must outlive it and is never closed by it, compressing at `level`
  // (1 to 9). Fails on a bad level or when the library cannot be set up.
  static Result<std::unique_ptr<TarGzWriter>> Open(ByteSink& out, int level = kGzipDefaultLevel);

  // Without Close, writes nothing more: what `out` received is a stream cut short.
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // Begins the regular file `name` of exactly `size` bytes and returns the stream its content
  // goes into, valid until the next Begin or Close. Writing more than `size` bytes fails
  // "tar entry \"<name>\" is longer than its <size> bytes"; beginning the next entry before
  // `size` bytes came fails "tar entry \"<name>\" is <n> bytes short of its <size> bytes" (the
  // writer then refuses further work and Close writes no end, so the stream reads as cut short
  // rather than as an entry padded out). Fails also on a name the ustar header cannot hold, a
  // negative size, an error of `out`, and once anything failed before.
  Result<ByteSink*> Begin(std::string_view name, int64_t size);

  // Ends the last entry, writes the two zero blocks and the gzip trailer. After a failure (or
  // with the last entry short) it writes nothing and returns that failure. Closing twice is an
  // error.
  Result<void> Close();

 private:
  class EntryStream;
  struct Archive;
  explicit TarGzWriter(std::unique_ptr<Archive> archive);
  Result<void> EndEntry();
  Result<void> WriteData(std::span<const uint8_t> bytes);
  std::unexpected<Error> Failed(Error error);

  std::unique_ptr<Archive> archive_;
  std::unique_ptr<EntryStream> entry_;
  std::string entry_name_;
  uint64_t entry_size_ = 0;
  uint64_t entry_left_ = 0;
  bool closed_ = false;
  std::optional<Error> failure_;
};

enum class TarEntryType {
  kRegularFile,  // type "0" (or the old NUL) and a contiguous file ("7")
  kOther,        // folders, links, devices, FIFOs and whatever else a stream may carry
};

// One entry as its header tells it.
struct TarEntryHeader {
  std::string name;
  int64_t size = 0;
  TarEntryType type = TarEntryType::kOther;
};

// Reads the entries of one stream in order. Not thread-safe.
class TarGzReader {
 public:
  // A reader of `in`, which must outlive it. Reads the start of the stream. Fails, as Next, with
  // the source's error, "not a gzip stream", "the stream ends before its gzip header", "the
  // stream ends before its gzip trailer" (a stream cut anywhere), "damaged gzip stream: <zlib's
  // text>" (a CRC-32 that does not match: "incorrect data check"), "tar header at byte <n>: bad
  // checksum", "tar header at byte <n>: bad size field", or the library's text.
  static Result<std::unique_ptr<TarGzReader>> Open(ByteSource& in);

  ~TarGzReader();
  TarGzReader(const TarGzReader&) = delete;
  TarGzReader& operator=(const TarGzReader&) = delete;

  // The header of the next entry, or nullopt at the end of the stream, once the gzip trailer
  // was read and checked. Content of the previous entry not read is skipped. Fails as Open.
  Result<std::optional<TarEntryHeader>> Next();

  // The content of the entry Next returned last, read to its end.
  ByteSource& content();

 private:
  class ContentStream;
  struct Archive;
  explicit TarGzReader(std::unique_ptr<Archive> archive);
  Result<size_t> ReadContent(std::span<uint8_t> out);
  std::unexpected<Error> LibraryFailure(std::string_view fallback);

  std::unique_ptr<Archive> archive_;
  std::unique_ptr<ContentStream> content_;
};

}  // namespace platform
