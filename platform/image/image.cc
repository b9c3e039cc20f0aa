/*
 * Recognises a picture's format by its leading bytes and routes it to the matching decoder.
 * DecodeImage and DecodeToRgba share Decode and differ in whether the pixels are kept.
 * ReadImageInfo stops at the header: it picks PNG and GIF sizes out of the bytes itself and leaves
 * JPEG and WebP to their own readers. Both switches depend on Sniff, so a new format needs a case
 * in each.
 */
#include "platform/image/image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/image/image_decoders.h"

namespace platform {
namespace {

using image_internal::Pixels;

enum class Format { kUnknown, kJpeg, kPng, kGif, kWebp };

// The length is checked first, so input too short for the magic gives false instead of a read past
// its end.
bool StartsWith(std::span<const uint8_t> bytes, size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() &&
         std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

// Servers send pictures under any name and type, so only the leading bytes count.
Format Sniff(std::span<const uint8_t> bytes) {
  if (StartsWith(bytes, 0, "\xFF\xD8\xFF")) return Format::kJpeg;
  if (StartsWith(bytes, 0, "\x89PNG\r\n\x1A\n")) return Format::kPng;
  if (StartsWith(bytes, 0, "GIF87a") || StartsWith(bytes, 0, "GIF89a")) return Format::kGif;
  // Bytes 4 to 7 hold the RIFF size and are not compared. The shared prefix "VP8" covers the
  // lossy, lossless and extended chunk names.
  if (StartsWith(bytes, 0, "RIFF") && StartsWith(bytes, 8, "WEBPVP8")) return Format::kWebp;
  return Format::kUnknown;
}

struct Decoded {
  // Views a string literal, so it stays valid after Decode returns.
  std::string_view format;
  Image image;
};

Result<Decoded> Decode(std::span<const uint8_t> bytes, Pixels pixels) {
  switch (Sniff(bytes)) {
    case Format::kJpeg:
      return Decoded{"jpeg", TRY(image_internal::DecodeJpegPicture(bytes, pixels))};
    case Format::kPng:
      return Decoded{"png", TRY(image_internal::DecodePngPicture(bytes, pixels))};
    case Format::kGif:
      return Decoded{"gif", TRY(image_internal::DecodeGifPicture(bytes, pixels))};
    case Format::kWebp:
      return Decoded{"webp", TRY(image_internal::DecodeWebpPicture(bytes, pixels))};
    case Format::kUnknown:
      break;
  }
  return Fail(ErrorKind::kInvalidInput, "image: unknown format");
}

}  // namespace

namespace image_internal {

Result<void> CheckPixelCount(std::string_view format, uint64_t width, uint64_t height) {
  // The limit itself passes: 16384x16384 is exactly kMaxPixels.
  if (width * height > kMaxPixels) {
    return Failf(ErrorKind::kInvalidInput, "{}: image too large ({}x{})", format, width, height);
  }
  return {};
}

}  // namespace image_internal

Result<ImageInfo> DecodeImage(std::span<const uint8_t> bytes) {
  Decoded decoded = TRY(Decode(bytes, Pixels::kDiscard));
  return ImageInfo{std::string(decoded.format), decoded.image.width, decoded.image.height};
}

namespace {

// The caller must ensure that four bytes exist from `at`. Bytes 00 00 02 80 give 640.
uint32_t BigEndian32(std::span<const uint8_t> bytes, size_t at) {
  return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
         bytes[at + 3];
}

}  // namespace

Result<ImageInfo> ReadImageInfo(std::span<const uint8_t> bytes) {
  switch (Sniff(bytes)) {
    case Format::kJpeg:
      return image_internal::ReadJpegInfo(bytes);
    case Format::kPng:
      // The signature, then the IHDR chunk's length, its name, the width and the height.
      if (bytes.size() < 24 || !StartsWith(bytes, 12, "IHDR")) {
        return Fail(ErrorKind::kInvalidInput, "png: no image header");
      }
      // Sizes above INT32_MAX are clamped, as the conversion to int would otherwise turn them
      // negative.
      return ImageInfo{"png", int(std::min<uint32_t>(BigEndian32(bytes, 16), INT32_MAX)),
                       int(std::min<uint32_t>(BigEndian32(bytes, 20), INT32_MAX))};
    case Format::kGif:
      // The logical screen's width and height follow the six bytes of the signature.
      if (bytes.size() < 10) return Fail(ErrorKind::kInvalidInput, "gif: no screen descriptor");
      // Little-endian, low byte first: 40 01 gives 320.
      return ImageInfo{"gif", bytes[6] | bytes[7] << 8, bytes[8] | bytes[9] << 8};
    case Format::kWebp:
      return image_internal::ReadWebpInfo(bytes);
    case Format::kUnknown:
      break;
  }
  return Fail(ErrorKind::kInvalidInput, "image: unknown format");
}

Result<Image> DecodeToRgba(std::span<const uint8_t> bytes) {
  return TRY(Decode(bytes, Pixels::kKeep)).image;
}

}  // namespace platform
