// What a PDF needs to know about a JPEG to embed its bytes unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/base/result.h"

namespace platform::pdf {

// The colour model a PDF image dictionary declares for a JPEG.
enum class JpegColour { kGrey, kRgb, kCmyk };

// The frame header of a JPEG and the marker that tells how its CMYK values are stored.
struct JpegFrame {
  int width = 0;
  int height = 0;
  JpegColour colour = JpegColour::kRgb;
  // Adobe applications store CMYK inverted (255 is no ink) and mark the file with an APP14
  // "Adobe" segment; such pictures need an inverting decode array to print right.
  bool inverted_cmyk = false;
};

// Reads up to `out.size()` bytes at `offset` into `out` and returns how many it read: fewer only
// at the end of the data.
using ReadAt = std::function<Result<size_t>(uint64_t offset, std::span<uint8_t> out)>;

// Walks the markers from the start of the image to its frame header. Fails (kInvalidInput) with
// "not a JPEG file" when the data does not start with a JPEG start marker, "JPEG ends before its
// frame header" when there is none, "JPEG coding <kind> cannot be embedded" for codings a PDF
// reader does not decode (lossless, hierarchical, arithmetic), "JPEG of <n>-bit samples cannot be
// embedded", and "JPEG of <n> colour components cannot be embedded" for models other than grey,
// colour and CMYK. Errors of `read` are returned unchanged.
Result<JpegFrame> ReadJpegFrame(const ReadAt& read);

}  // namespace platform::pdf
