// PNG pictures: the chunk layout is checked here, the pixels are decoded by DecodePng.
#include <zlib.h>

#include <string_view>

#include "platform/image/image_decoders.h"

namespace platform::image_internal {
namespace {

uint32_t ReadBigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The pixel decoder stops once the compressed stream is complete, so it accepts a file cut
// after the image data and misses damage in the last chunk's checksum. Walking the chunks to
// IEND and checking the critical ones (capital first letter) closes that gap; a bad ancillary
// chunk is skipped as the decoder skips it.
Result<void> CheckChunks(std::span<const uint8_t> bytes) {
  constexpr size_t kSignatureSize = 8;
  constexpr size_t kFrameSize = 12;  // length, type and checksum around each chunk's data
  size_t offset = kSignatureSize;
  while (true) {
    if (bytes.size() - offset < kFrameSize)
      return Fail(ErrorKind::kInvalidInput, "png: data ends before the image does");
    uint32_t length = ReadBigEndian32(&bytes[offset]);
    if (length > 0x7FFFFFFF) return Fail(ErrorKind::kInvalidInput, "png: invalid chunk length");
    if (bytes.size() - offset - kFrameSize < length) {
      return Fail(ErrorKind::kInvalidInput, "png: data ends before the image does");
    }
    const uint8_t* type = &bytes[offset + 4];
    std::string_view name(reinterpret_cast<const char*>(type), 4);
    for (char c : name) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
        return Fail(ErrorKind::kInvalidInput, "png: invalid chunk type");
      }
    }
    bool critical = (type[0] & 0x20) == 0;
    if (critical) {
      uLong checksum = crc32(crc32(0, nullptr, 0), type, 4 + length);
      if (checksum != ReadBigEndian32(type + 4 + length)) {
        return Failf(ErrorKind::kInvalidInput, "png: bad checksum in {} chunk", name);
      }
    }
    if (name == "IEND") return {};
    offset += kFrameSize + length;
  }
}

}  // namespace

Result<Image> DecodePngPicture(std::span<const uint8_t> bytes, Pixels pixels) {
  TRY(CheckChunks(bytes));
  Image image = TRY(DecodePng(bytes));
  if (pixels == Pixels::kDiscard) image.rgba = {};
  return image;
}

}  // namespace platform::image_internal
