/*
 * Feeds zlib from a ByteSource chunk by chunk. Init must succeed before Read; successive Reads
 * then continue from the same z_stream and buffer, so input left over from one call is used by the
 * next.
 */
#include "platform/archive/zlib_inflation.h"

#include <algorithm>

namespace platform {

ZlibInflation::~ZlibInflation() {
  if (initialised_) inflateEnd(&stream_);
}

Result<void> ZlibInflation::Init(int window_bits) {
  if (inflateInit2(&stream_, window_bits) != Z_OK) {
    return Fail(ErrorKind::kUnavailable, "out of memory");
  }
  initialised_ = true;
  return {};
}

Result<size_t> ZlibInflation::Read(std::span<uint8_t> out,
                                   const std::function<Error(Fault)>& describe) {
  if (ended_ || out.empty()) return 0;
  // avail_out is a uInt, so one call fills at most 1 GiB; a caller with a 3 GiB buffer gets the
  // rest from later calls.
  out = out.first(std::min<size_t>(out.size(), 1u << 30));
  stream_.next_out = out.data();
  stream_.avail_out = static_cast<uInt>(out.size());
  // Repeats until at least one byte comes out: input such as a gzip header yields none, and
  // returning 0 then would read as the end.
  while (stream_.avail_out == out.size()) {
    if (stream_.avail_in == 0 && !input_ended_) {
      const size_t count = TRY(in_.Read(buffer_));
      if (count == 0) input_ended_ = true;
      taken_ += count;
      stream_.next_in = buffer_.data();
      stream_.avail_in = static_cast<uInt>(count);
    }
    const int status = inflate(&stream_, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      ended_ = true;
      break;
    }
    if (status == Z_DATA_ERROR || status == Z_NEED_DICT) return Fail(describe(Fault::kDamaged));
    if (status == Z_MEM_ERROR) return Fail(ErrorKind::kUnavailable, "out of memory");
    if (status == Z_BUF_ERROR && stream_.avail_in == 0 && input_ended_) {
      return Fail(describe(Fault::kTruncated));
    }
  }
  return out.size() - stream_.avail_out;
}

}  // namespace platform
