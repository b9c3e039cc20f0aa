/*
 * Compresses and expands byte streams as filters: a sink wrapped around a sink for writing, a
 * source wrapped around a source for reading. NewRawDeflater picks one of two writers by level, a
 * hand-made stored-block writer for 0 and zlib for 1 to 9. Both hold bytes back, so the stream is
 * complete only once Close has succeeded, and neither closes the sink beneath it. Reading goes
 * through ZlibInflation, whose faults are turned into this code's error texts. The checksum is
 * independent of the streams and keeps no state.
 */
#include "platform/archive/deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/archive/zlib_inflation.h"

namespace platform {
namespace {

constexpr size_t kChunk = 64 * 1024;
// A stored block gives its length in 16 bits, so 65,535 is the most one block can carry.
constexpr size_t kMaxStoredBlock = 65535;
// Writes below this size are gathered so that many small writes do not each cost a block header.
constexpr size_t kGatherBelow = 4096;

// Level 0 without zlib: zlib would copy every byte through its window before storing it.
class StoredBlockWriter final : public ByteSink {
 public:
  explicit StoredBlockWriter(ByteSink& out) : out_(out) {}

  Result<> Write(std::span<const uint8_t> bytes) override {
    if (closed_) return Fail(ErrorKind::kInvalidInput, "deflate stream written after close");
    if (bytes.size() < kGatherBelow) {
      // Gathered bytes must fit one block: with 62,000 held, a write of 4,000 would make 66,000,
      // so the 62,000 go out first.
      if (pending_.size() + bytes.size() > kMaxStoredBlock) TRY(FlushPending());
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
      return {};
    }
    // Earlier small writes go out first, since the bytes must keep their order.
    TRY(FlushPending());
    return WriteBlocks(bytes);
  }
  using ByteSink::Write;

  Result<> Close() override {
    if (closed_) return {};
    closed_ = true;
    TRY(FlushPending());
    // Last-block bit set, length 0 and its complement. The blocks from WriteBlocks have that bit
    // clear, so without this one a reader would find no end.
    static constexpr std::array<uint8_t, 5> kFinalEmptyBlock = {0x01, 0x00, 0x00, 0xff, 0xff};
    return out_.Write(kFinalEmptyBlock);
  }

 private:
  Result<> FlushPending() {
    if (pending_.empty()) return {};
    TRY(WriteBlocks(pending_));
    pending_.clear();
    return {};
  }

  // Cuts the bytes into non-final blocks; 100,000 bytes become one of 65,535 and one of 34,465.
  Result<> WriteBlocks(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      size_t length = std::min(bytes.size(), kMaxStoredBlock);
      const auto len = static_cast<uint16_t>(length);
      // DEFLATE stores the length and its complement, low byte first: 300 bytes give the header 00
      // 2c 01 d3 fe.
      const auto nlen = static_cast<uint16_t>(~len);
      const std::array<uint8_t, 5> header = {
          0x00, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(nlen), static_cast<uint8_t>(nlen >> 8)};
      TRY(out_.Write(header));
      TRY(out_.Write(bytes.first(length)));
      bytes = bytes.subspan(length);
    }
    return {};
  }

  ByteSink& out_;
  std::vector<uint8_t> pending_;
  bool closed_ = false;
};

class ZlibDeflater final : public ByteSink {
 public:
  explicit ZlibDeflater(ByteSink& out) : out_(out), buffer_(kChunk) {}
  ~ZlibDeflater() override {
    // There is zlib state to free only when Init succeeded.
    if (initialised_) deflateEnd(&stream_);
  }

  Result<> Init(int level) {
    // Negative window bits ask zlib for a raw stream, without header or checksum.
    if (deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Fail(ErrorKind::kUnavailable, "out of memory");
    }
    initialised_ = true;
    return {};
  }

  Result<> Write(std::span<const uint8_t> bytes) override {
    if (closed_) return Fail(ErrorKind::kInvalidInput, "deflate stream written after close");
    // zlib's sizes are 32-bit: feed very large blocks in pieces.
    while (!bytes.empty()) {
      size_t piece = std::min<size_t>(bytes.size(), 1u << 30);
      stream_.next_in = const_cast<Bytef*>(bytes.data());
      stream_.avail_in = static_cast<uInt>(piece);
      TRY(Run(Z_NO_FLUSH));
      bytes = bytes.subspan(piece);
    }
    return {};
  }
  using ByteSink::Write;

  Result<> Close() override {
    if (closed_) return {};
    closed_ = true;
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    return Run(Z_FINISH);
  }

 private:
  // Deflates until the input is used up (or, finishing, until the stream ends), writing every
  // full output buffer to `out_`.
  Result<> Run(int flush) {
    while (true) {
      stream_.next_out = buffer_.data();
      stream_.avail_out = static_cast<uInt>(buffer_.size());
      int status = deflate(&stream_, flush);
      if (status == Z_STREAM_ERROR) return Fail(ErrorKind::kIo, "deflate failed");
      size_t produced = buffer_.size() - stream_.avail_out;
      if (produced > 0) TRY(out_.Write(std::span(buffer_).first(produced)));
      // Spare room in the buffer shows that zlib has no more output ready for this input; a full
      // buffer may hide some, so deflate runs again. Finishing ends on Z_STREAM_END alone.
      if (flush == Z_FINISH ? status == Z_STREAM_END
                            : stream_.avail_in == 0 && stream_.avail_out != 0) {
        return {};
      }
    }
  }

  ByteSink& out_;
  z_stream stream_{};
  std::vector<uint8_t> buffer_;
  bool initialised_ = false;
  bool closed_ = false;
};

class ZlibInflater final : public ByteSource {
 public:
  explicit ZlibInflater(std::unique_ptr<ByteSource> compressed)
      : compressed_(std::move(compressed)), inflation_(*compressed_, kChunk) {}

  Result<> Init() { return inflation_.Init(-MAX_WBITS); }

  Result<size_t> Read(std::span<uint8_t> out) override {
    return inflation_.Read(out, [](ZlibInflation::Fault fault) {
      return Error{ErrorKind::kInvalidInput, fault == ZlibInflation::Fault::kDamaged
                                                 ? "damaged deflate data"
                                                 : "truncated deflate data"};
    });
  }

 private:
  // Declared before `inflation_`, which is built on a reference to it and destroyed first.
  std::unique_ptr<ByteSource> compressed_;
  ZlibInflation inflation_;
};

}  // namespace

Result<std::unique_ptr<ByteSink>> NewRawDeflater(ByteSink& out, int level) {
  if (level < 0 || level > 9)
    return Failf(ErrorKind::kInvalidInput, "deflate level {} is not between 0 and 9", level);
  if (level == kDeflateStoredBlocks) return std::make_unique<StoredBlockWriter>(out);
  auto deflater = std::make_unique<ZlibDeflater>(out);
  TRY(deflater->Init(level));
  return deflater;
}

Result<std::unique_ptr<ByteSource>> NewRawInflater(std::unique_ptr<ByteSource> compressed) {
  auto inflater = std::make_unique<ZlibInflater>(std::move(compressed));
  TRY(inflater->Init());
  return inflater;
}

uint32_t Crc32(uint32_t crc, std::span<const uint8_t> bytes) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace platform
