// Real JPEG, PNG, GIF and WebP pictures of any size for tests and benchmarks, encoded on the spot
// by the image libraries themselves, so that decoders and image-server fakes see the bytes a
// real server would send. Every function is deterministic: the same arguments give the same
// bytes. Sizes must be at least 1x1; a failure of the encoder aborts the test program.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/image/png.h"

namespace tovaki::testing {

// How busy a test picture is. Smooth pictures compress to a few kilobytes; detailed ones carry
// line work and grain like a scanned comic page, so their JPEG size is a realistic one.
enum class Texture { kSmooth, kDetailed };

// A deterministic RGBA picture: colour gradients, dark lines and, when detailed, grain. The
// alpha channel is opaque except for a translucent band along the left edge.
platform::Image TestPicture(int width, int height, Texture texture = Texture::kSmooth);

enum class JpegKind {
  kBaseline,     // colour, 4:2:0 chroma subsampling
  kProgressive,  // colour, progressive scans
  kGrey,         // one component
  kCmyk,         // four components, as print workflows write them
};

// A JPEG of `picture`'s size and content at `quality` (1 to 100).
std::vector<uint8_t> TestJpeg(const platform::Image& picture, JpegKind kind = JpegKind::kBaseline,
                              int quality = 85);
// A JPEG of TestPicture(width, height).
std::vector<uint8_t> TestJpeg(int width, int height, JpegKind kind = JpegKind::kBaseline,
                              int quality = 85);
// The lowest baseline JPEG quality at which `picture` encodes to `target` bytes or more (100 when
// none does): JPEG size grows with quality, so a bisection finds it.
int JpegQualityForSize(const platform::Image& picture, size_t target);
// `count` different detailed pages of `width` x `height` as baseline JPEGs of about `target`
// bytes each, as a scanned comic's pages (each is a TestPicture a few rows shorter than the last,
// filled out with grey rows).
std::vector<std::vector<uint8_t>> TestJpegPages(int width, int height, size_t target, int count);

enum class PngKind {
  kRgba,        // 8-bit colour with alpha
  kRgb,         // 8-bit colour
  kPalette,     // 8-bit palette with a tRNS chunk
  kGrey16,      // 16-bit grey
  kInterlaced,  // 8-bit colour with alpha, Adam7 interlaced
};

// A PNG of TestPicture(width, height) (reduced to the colour type `kind` asks for).
std::vector<uint8_t> TestPng(int width, int height, PngKind kind = PngKind::kRgba);

enum class GifKind {
  kStatic,      // one frame covering the canvas
  kInterlaced,  // one interlaced frame covering the canvas, otherwise as kStatic
  kInset,       // one frame covering (w/4, h/4) to (w/4 + w/2, h/4 + h/2), rounded down and at
                // least 1x1, with its first column in the transparent colour; the rest of the
                // canvas is not covered
  kAnimated,    // three frames: the whole canvas, then two smaller ones with local palettes and
                // a transparent colour, looping forever
};

// A GIF of TestPicture(width, height) on a `width` x `height` canvas, its colours reduced to a
// 6x6x6 cube: each channel value v becomes floor(v * 6 / 256) * 51; alpha is dropped.
std::vector<uint8_t> TestGif(int width, int height, GifKind kind = GifKind::kStatic);

enum class WebpKind {
  kLossy,     // VP8 with an alpha plane
  kLossless,  // VP8L
  kAnimated,  // three lossless frames; frame n (from 0) is the picture with the colours of a
              // square of side max(1, min(w, h) / 4) inverted, its top-left corner at
              // (min(w - side, n * side / 2), min(h - side, n * side / 3))
};

// A WebP of TestPicture(width, height).
std::vector<uint8_t> TestWebp(int width, int height, WebpKind kind = WebpKind::kLossy);

}  // namespace tovaki::testing
