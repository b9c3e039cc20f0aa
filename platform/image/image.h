// Decoding JPEG, PNG, GIF and WebP pictures, and encoding JPEG.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/image/png.h"

namespace platform {

// What a successful decode learnt about a picture: its format, named "jpeg", "png", "gif" or
// "webp", and the size in pixels of its bounds (the canvas for animations).
struct ImageInfo {
  std::string format;
  int width = 0;
  int height = 0;

  bool operator==(const ImageInfo&) const = default;
};

// Recognises the format from the first bytes and decodes the whole picture, every frame of an
// animation included, so a truncated or corrupt body fails. Fails with "image: unknown format"
// for anything but the four formats, otherwise with a text starting with the format name, as
// "jpeg: data ends before the image does" or "gif: image too large (<w>x<h>)" for more than
// 1 GiB of RGBA pixels. Thread-safe.
Result<ImageInfo> DecodeImage(std::span<const uint8_t> bytes);

// The format and size that a picture's header declares, read without decoding its pixels (for an
// animation, the canvas), so that a picture too large to decode can be told apart cheaply. Fails
// with "image: unknown format" or a text starting with the format name when the header does not
// parse; a picture whose data is damaged after its header passes. Thread-safe.
Result<ImageInfo> ReadImageInfo(std::span<const uint8_t> bytes);

// Decodes a picture as DecodeImage does, with the same errors, and returns its pixels; for an
// animation the canvas as the first frame leaves it (transparent where the frame does not
// cover it). Thread-safe.
Result<Image> DecodeToRgba(std::span<const uint8_t> bytes);

// Encodes `image` as a baseline JPEG of `quality` (1 to 100). JPEG has no transparency: each
// pixel is weighted by its alpha, so transparent areas come out black. Fails with
// "jpeg: quality <q> is not between 1 and 100", "jpeg: invalid image (<w>x<h>, <n> bytes)" when
// the pixel buffer does not match the size, or the encoder's own reason. Thread-safe.
Result<std::vector<uint8_t>> EncodeJpeg(const Image& image, int quality);

// `image` resampled to `width` x `height` (both positive), each new pixel the average of the
// source area it covers (a box filter), which keeps shrunk line art free of moiré. Thread-safe.
Image ResizeImage(const Image& image, int width, int height);

// The picture `bytes` (any format DecodeImage knows) shrunk to `width` pixels, its height in
// proportion (at least 1), as a JPEG of `quality`; nothing when the picture is not wider than
// `width`, which is never exceeded. A JPEG is decoded straight at the smallest of the decoder's
// scales 1/8 to 8/8 that is still `width` wide, then resampled. Fails with
// "image: width <w> is not positive", DecodeToRgba's and EncodeJpeg's errors. Thread-safe.
Result<std::optional<std::vector<uint8_t>>> NarrowToJpeg(std::span<const uint8_t> bytes, int width,
                                                         int quality);

}  // namespace platform
