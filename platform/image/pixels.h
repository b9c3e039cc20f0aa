// The plain pixel picture that decoders produce and encoders, windows and icons take.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// A decoded picture: `width * height` pixels, row by row from the top, four bytes each (red,
// green, blue, alpha), so `rgba.size() == width * height * 4`.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

}  // namespace platform
