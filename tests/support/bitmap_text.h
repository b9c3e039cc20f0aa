// Text drawn into pictures with a built-in 5x7 pixel font, so that generated pictures can carry
// titles and page numbers without a font file.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/image/pixels.h"

namespace tovaki::testing {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// The width in pixels of `text` drawn at `scale` (each font pixel a `scale` x `scale` square,
// one font pixel between characters).
int TextWidth(std::string_view text, int scale);

// Draws `text` with its top-left corner at (x, y) in `colour`, clipped to the picture. Letters
// are drawn upper-case; characters the font lacks are drawn as spaces.
void DrawText(platform::Image& image, std::string_view text, int x, int y, int scale, Rgb colour);

// Fills the rectangle from (x, y) of `width` x `height`, clipped to the picture.
void FillRect(platform::Image& image, int x, int y, int width, int height, Rgb colour);

}  // namespace tovaki::testing
