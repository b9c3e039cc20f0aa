// zlib's inflate over a source read in chunks: the loop that the raw DEFLATE reader and the gzip
// reader of this facility share, each wording the failures of its own format.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/archive/stream.h"

namespace platform {

class ZlibInflation {
 public:
  // What stopped an inflation before the end of its stream.
  enum class Fault {
    kDamaged,    // the data is not a stream of the format (zlib's message says why)
    kTruncated,  // the source ended before the stream did
  };

  // Reads `in`, which must outlive it, `chunk` bytes at a time.
  ZlibInflation(ByteSource& in, size_t chunk) : in_(in), buffer_(chunk) {}
  ~ZlibInflation();
  ZlibInflation(const ZlibInflation&) = delete;
  ZlibInflation& operator=(const ZlibInflation&) = delete;

  // Sets zlib up with `window_bits` as inflateInit2 takes them (negative: raw DEFLATE; 16 above:
  // a gzip wrapper). Fails with "out of memory".
  Result<void> Init(int window_bits);
  // Inflates into `out` and returns the bytes it filled; 0 at the end of the stream (and for an
  // empty `out`). A failure of the source passes on unchanged; a fault of the data fails with the
  // error `describe` words for it, and a lack of memory with "out of memory".
  Result<size_t> Read(std::span<uint8_t> out, const std::function<Error(Fault)>& describe);

  // zlib's state, for the message and the count of bytes out behind a fault.
  const z_stream& stream() const { return stream_; }
  // How many bytes of the source have been read so far.
  uint64_t taken() const { return taken_; }

 private:
  ByteSource& in_;
  z_stream stream_{};
  std::vector<uint8_t> buffer_;
  uint64_t taken_ = 0;
  bool initialised_ = false;
  bool input_ended_ = false;
  bool ended_ = false;
};

}  // namespace platform
