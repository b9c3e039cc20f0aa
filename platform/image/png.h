// Decoding PNG images into plain RGBA pixels.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/image/pixels.h"

namespace platform {

// Decodes a whole PNG image of any colour type, bit depth or interlacing to 8-bit RGBA;
// transparency chunks become alpha, 16-bit samples keep their high byte, no gamma is applied.
// Fails with "png: " followed by the reason ("png: no data", "png: not a PNG image",
// "png: data ends before the image does", "png: image too large (<w>x<h>)" above 1 GiB of
// pixels, otherwise the decoder's own description). Thread-safe.
Result<Image> DecodePng(std::span<const uint8_t> data);

// Reads the file at `path` and decodes it as DecodePng does. Fails with
// "png: cannot read <path>: <reason>" when the file cannot be read, otherwise with the errors of
// DecodePng. Thread-safe.
Result<Image> DecodePngFile(const std::string& path);

}  // namespace platform
