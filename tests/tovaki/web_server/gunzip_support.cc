/*
 * Inflates a whole gzip stream into a string, one 64 KiB buffer at a time.
 */
#include "tests/tovaki/web_server/gunzip.h"

#include <zlib.h>

#include <cstdlib>

namespace tovaki::testing {

std::string Gunzip(std::string_view compressed) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) std::abort();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[65536];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    // Truncated input ends here too: inflate reports Z_BUF_ERROR once it can make no progress.
    if (status != Z_OK && status != Z_STREAM_END) std::abort();
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  return out;
}

}  // namespace tovaki::testing
