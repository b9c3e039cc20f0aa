// Byte streams the archive code writes into and reads from: a sink is where bytes go (a file, a
// memory buffer, an entry of a ZIP being written), a source is where they come from (a file range,
// memory, an entry of a ZIP being read). Filters such as compressors are sinks over sinks and
// sources over sources.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/file.h"
#include "platform/base/result.h"

namespace platform {

// A writable byte stream. Not thread-safe: one writer at a time.
class ByteSink {
 public:
  virtual ~ByteSink() = default;

  // Writes all of `bytes` or fails; after a failure the stream's state is unspecified.
  virtual Result<> Write(std::span<const uint8_t> bytes) = 0;

  // Ends what this stream adds (a filter finishes its encoding, a buffered file flushes). It
  // never closes a stream this one writes into. Further writes are errors.
  virtual Result<> Close() { return {}; }

  Result<> Write(std::string_view text) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

// A readable byte stream. Not thread-safe: one reader at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Fills the front of `out` and returns how many bytes it filled; 0 only at the end of the
  // stream (or when `out` is empty). Errors are the stream's own (damaged data, I/O).
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
};

// Reads `source` to its end. Fails with "<what> is larger than <limit> bytes" as soon as more
// than `limit` bytes came, without holding more than that.
Result<std::vector<uint8_t>> ReadToEnd(ByteSource& source, uint64_t limit, std::string_view what);

// Copies `source` to its end into `sink`, through one buffer of 64 KiB; returns the byte count.
Result<uint64_t> CopyStream(ByteSource& source, ByteSink& sink);

// Collects what is written in memory.
class MemorySink final : public ByteSink {
 public:
  Result<> Write(std::span<const uint8_t> bytes) override;
  using ByteSink::Write;

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads a block of memory that outlives the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : rest_(bytes) {}
  Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> rest_;
};

// Writes a file through a 64 KiB buffer; large writes go to the file directly with what is
// buffered. Close flushes (and closes a file the sink opened) and reports the first error; a sink
// destroyed unclosed closes its own file without flushing what it holds.
class FileSink final : public ByteSink {
 public:
  // Creates or truncates the file at `path` with the permission bits `mode` (before the
  // process's creation mask). Fails with "<path>: <system error>".
  static Result<FileSink> Create(const std::string& path, mode_t mode = 0600);
  // Writes to the descriptor `fd`, which the caller owns and which stays open after Close (to be
  // synced, say); errors name `path`.
  static FileSink Over(int fd, std::string path);

  FileSink(FileSink&& other) noexcept;
  FileSink& operator=(FileSink&&) = delete;
  ~FileSink() override;

  Result<> Write(std::span<const uint8_t> bytes) override;
  using ByteSink::Write;
  Result<> Close() override;

 private:
  FileSink(int fd, std::string path, UniqueFd owned);
  Result<> Flush();
  // Writes the parts (at most two) in order.
  Result<> WriteFully(std::span<std::span<const uint8_t>> parts);

  int fd_;
  std::string path_;
  UniqueFd owned_;  // fd_ when the sink opened it
  std::vector<uint8_t> buffer_;
};

}  // namespace platform
