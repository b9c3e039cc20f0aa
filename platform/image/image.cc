/*
 * Picks a decoder from a picture's leading bytes and runs it, so both public entry points share
 * one path: sniff, decode, then keep either the description or the pixels. DecodeImage asks the
 * decoder to discard pixels and reports only format and size, while DecodeToRgba keeps them. The
 * pixel limit check sits here too, with the format name passed in to prefix its error.
 */
#include "platform/image/image.h"

#include <cstring>

#include "platform/image/image_decoders.h"

namespace platform {
namespace {

using image_internal::Pixels;

enum class Format { kUnknown, kJpeg, kPng, kGif, kWebp };

bool StartsWith(std::span<const uint8_t> bytes, size_t offset, std::string_view magic) {
  // The size test must come first, as it keeps memcmp inside the data: "WEBPVP8" at offset 8 needs
  // at least 15 bytes.
  return bytes.size() >= offset + magic.size() &&
         std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

// Servers send pictures under any name and type, so only the leading bytes count.
Format Sniff(std::span<const uint8_t> bytes) {
  if (StartsWith(bytes, 0, "\xFF\xD8\xFF")) return Format::kJpeg;
  if (StartsWith(bytes, 0, "\x89PNG\r\n\x1A\n")) return Format::kPng;
  if (StartsWith(bytes, 0, "GIF87a") || StartsWith(bytes, 0, "GIF89a")) return Format::kGif;
  // Bytes 4 to 7 hold the RIFF size, which varies by file and is skipped.
  if (StartsWith(bytes, 0, "RIFF") && StartsWith(bytes, 8, "WEBPVP8")) return Format::kWebp;
  return Format::kUnknown;
}

struct Decoded {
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
  // The product is taken in 64 bits so that int-sized dimensions cannot wrap. 16384x16384 equals
  // the limit and passes; 16385x16384 fails.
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

Result<Image> DecodeToRgba(std::span<const uint8_t> bytes) {
  return TRY(Decode(bytes, Pixels::kKeep)).image;
}

}  // namespace platform
