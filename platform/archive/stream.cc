/*
 * Moves bytes between files, memory and other streams, with helpers that drain a source into a
 * vector or a sink. Sources report their end by returning 0, and both helpers loop until they see
 * it. The file sink gathers small writes and joins large ones to what it holds, sending both
 * through one routine that deals with partial writes. Its descriptor number doubles as the open
 * flag: it is -1 after Close or after being moved from.
 */
#include "platform/archive/stream.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr size_t kBufferSize = 64 * 1024;

}  // namespace

Result<std::vector<uint8_t>> ReadToEnd(ByteSource& source, uint64_t limit, std::string_view what) {
  std::vector<uint8_t> bytes;
  size_t filled = 0;
  while (true) {
    // Room is added when under 16 KiB is free. A limit of 100 gives a 101-byte buffer, so 100
    // bytes of content still leave room for the read that returns 0.
    if (bytes.size() - filled < kBufferSize / 4 && bytes.size() <= limit) {
      // One byte past the limit is enough to tell that the content is too large.
      bytes.resize(std::min<uint64_t>(limit + 1, std::max(bytes.size() * 2, kBufferSize)));
    }
    size_t count = TRY(source.Read(std::span(bytes).subspan(filled)));
    if (count == 0) break;
    filled += count;
    if (filled > limit)
      return Failf(ErrorKind::kInvalidInput, "{} is larger than {} bytes", what, limit);
  }
  bytes.resize(filled);
  return bytes;
}

Result<uint64_t> CopyStream(ByteSource& source, ByteSink& sink) {
  std::vector<uint8_t> buffer(kBufferSize);
  uint64_t total = 0;
  while (size_t count = TRY(source.Read(buffer))) {
    TRY(sink.Write(std::span(buffer).first(count)));
    total += count;
  }
  return total;
}

Result<> MemorySink::Write(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<size_t> MemorySource::Read(std::span<uint8_t> out) {
  size_t count = std::min(out.size(), rest_.size());
  if (count > 0) std::memcpy(out.data(), rest_.data(), count);
  rest_ = rest_.subspan(count);
  return count;
}

Result<FileSink> FileSink::Create(const std::string& path, mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Failf(ErrorKind::kIo, "{}: {}", path, SystemErrorText(errno));
  // Read before the move below, as the order in which arguments are evaluated is not fixed.
  const int raw = fd.get();
  return FileSink(raw, path, std::move(fd));
}

FileSink FileSink::Over(int fd, std::string path) { return FileSink(fd, std::move(path), {}); }

FileSink::FileSink(int fd, std::string path, UniqueFd owned)
    : fd_(fd), path_(std::move(path)), owned_(std::move(owned)) {
  buffer_.reserve(kBufferSize);
}

FileSink::FileSink(FileSink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      owned_(std::move(other.owned_)),
      buffer_(std::move(other.buffer_)) {}

FileSink::~FileSink() = default;

Result<> FileSink::Write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return Failf(ErrorKind::kInvalidInput, "{}: written after close", path_);
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  // With 60,000 bytes held, 10,000 more do not fit but are cheap to copy, so the buffer is emptied
  // and they start the next one; 40,000 would go straight out with the 60,000.
  if (bytes.size() < kBufferSize / 2) {
    TRY(Flush());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  // A large block goes out with what is buffered in one call, without being copied.
  std::span<const uint8_t> parts[] = {buffer_, bytes};
  Result<> written = WriteFully(parts);
  // Cleared even on failure, so that Close does not send bytes already written a second time.
  buffer_.clear();
  return written;
}

Result<> FileSink::Close() {
  if (fd_ < 0) return Failf(ErrorKind::kInvalidInput, "{}: closed twice", path_);
  Result<> flushed = Flush();
  // The sink counts as closed and its own descriptor is released even when the flush failed; the
  // flush error came first and is the one returned.
  fd_ = -1;
  int error = owned_.Close();
  if (!flushed) return flushed;
  if (error != 0) return Failf(ErrorKind::kIo, "{}: {}", path_, SystemErrorText(error));
  return {};
}

Result<> FileSink::Flush() {
  std::span<const uint8_t> parts[] = {buffer_};
  Result<> written = WriteFully(parts);
  buffer_.clear();
  return written;
}

Result<> FileSink::WriteFully(std::span<std::span<const uint8_t>> parts) {
  while (true) {
    iovec vectors[2];
    int count = 0;
    for (std::span<const uint8_t> part : parts) {
      if (!part.empty()) vectors[count++] = {const_cast<uint8_t*>(part.data()), part.size()};
    }
    if (count == 0) return {};
    ssize_t written = writev(fd_, vectors, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return Failf(ErrorKind::kIo, "{}: {}", path_, SystemErrorText(errno));
    }
    // Drops what was written from the front of the parts: with 100 and 1,000 bytes waiting, a
    // write of 300 removes the first and leaves 800 of the second.
    for (std::span<const uint8_t>& part : parts) {
      size_t used = std::min(part.size(), static_cast<size_t>(written));
      part = part.subspan(used);
      written -= static_cast<ssize_t>(used);
    }
  }
}

}  // namespace platform
