// The per-format decoders behind DecodeImage and DecodeToRgba (platform/image.h); only the
// image facility's own files use this header.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/base/result.h"
#include "platform/image/image.h"
#include "platform/image/png.h"

namespace platform::image_internal {

// Whether a decoder hands back the pixels or decodes them only to validate the picture (and may
// then take a cheaper path, such as skipping colour conversion).
enum class Pixels { kDiscard, kKeep };

// The most pixels a picture may have: 1 GiB of RGBA. A header claiming more is broken or
// hostile, and allocating for it would take the process down instead of failing one picture.
inline constexpr uint64_t kMaxPixels = (uint64_t{1} << 30) / 4;

// Fails with "<format>: image too large (<width>x<height>)" above kMaxPixels.
Result<void> CheckPixelCount(std::string_view format, uint64_t width, uint64_t height);

// Each decodes the whole picture and returns its size, with the RGBA pixels (for animations,
// the canvas after the first frame) only when `pixels` is kKeep. Errors start with the format
// name. Thread-safe.
Result<Image> DecodeJpegPicture(std::span<const uint8_t> bytes, Pixels pixels);
// DecodeJpegPicture keeping the pixels, decoded at the smallest of libjpeg's scales 1/8 to 8/8 that
// leaves the picture at least `min_width` wide (whole when it is not wider, or `min_width` is 0);
// `full_width` receives the picture's own width once its header is read.
Result<Image> DecodeJpegScaled(std::span<const uint8_t> bytes, int min_width, int& full_width);
// The sizes their headers declare, as ReadImageInfo (image.h) reads them.
Result<ImageInfo> ReadJpegInfo(std::span<const uint8_t> bytes);
Result<ImageInfo> ReadWebpInfo(std::span<const uint8_t> bytes);
Result<Image> DecodePngPicture(std::span<const uint8_t> bytes, Pixels pixels);
Result<Image> DecodeGifPicture(std::span<const uint8_t> bytes, Pixels pixels);
Result<Image> DecodeWebpPicture(std::span<const uint8_t> bytes, Pixels pixels);

}  // namespace platform::image_internal
