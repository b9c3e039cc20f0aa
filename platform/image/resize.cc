/*
 * Shrinks pictures by averaging areas, and uses that to turn wide images into narrower JPEGs. The
 * averaging weights are worked out once per axis and then applied in two passes, across and down.
 * JPEG input is first decoded at a reduced scale, so the averaging only has to cover the remaining
 * step.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/image/image.h"
#include "platform/image/image_decoders.h"

namespace platform {
namespace {

// The source pixels one target pixel along an axis covers, with the share each contributes.
struct Span {
  int first = 0;
  std::vector<float> weights;  // for first, first + 1, ...; they add up to 1
};

// Target pixel i covers the source from i * scale to (i + 1) * scale, and each source pixel weighs
// as much as its overlap with that stretch. From 5 to 2 pixels the scale is 2.5: the first span
// starts at 0 with weights 0.4, 0.4, 0.2, the second at 2 with 0.2, 0.4, 0.4.
std::vector<Span> BoxSpans(int source, int target) {
  const double scale = double(source) / target;
  std::vector<Span> spans(static_cast<size_t>(target));
  for (int i = 0; i < target; ++i) {
    double start = i * scale;
    double end = std::min(double(source), (i + 1) * scale);
    Span& span = spans[size_t(i)];
    span.first = std::min(source - 1, int(start));
    for (int j = span.first; j < source && j < end; ++j) {
      double covered = std::min(end, j + 1.0) - std::max(start, double(j));
      span.weights.push_back(float(covered / (end - start)));
    }
    // Should rounding leave no overlap, the span still takes one source pixel, so the target pixel
    // does not come out as zero.
    if (span.weights.empty()) span.weights.push_back(1.0f);
  }
  return spans;
}

// The cast truncates, so adding a half first rounds to nearest: 127.5 gives 128. The clamp catches
// 255.4, which would otherwise reach 255.9, and float error at either end.
uint8_t Clamp(float value) { return uint8_t(std::clamp(value + 0.5f, 0.0f, 255.0f)); }

}  // namespace

// All four sizes must be positive: BoxSpans divides by the target size, and a source size of 0
// would put `first` at -1.
Image ResizeImage(const Image& image, int width, int height) {
  const std::vector<Span> columns = BoxSpans(image.width, width);
  const std::vector<Span> rows = BoxSpans(image.height, height);
  // Across first, into a picture of the new width and the old height; then down.
  std::vector<uint8_t> across(size_t(width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* in = &image.rgba[size_t(y) * image.width * 4];
    uint8_t* out = &across[size_t(y) * width * 4];
    for (int x = 0; x < width; ++x) {
      const Span& span = columns[size_t(x)];
      float sum[4] = {0, 0, 0, 0};
      const uint8_t* pixel = in + size_t(span.first) * 4;
      for (float weight : span.weights) {
        for (int c = 0; c < 4; ++c) sum[c] += weight * pixel[c];
        pixel += 4;
      }
      for (int c = 0; c < 4; ++c) out[size_t(x) * 4 + c] = Clamp(sum[c]);
    }
  }
  Image resized{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  const size_t row_bytes = size_t(width) * 4;
  std::vector<float> sum(row_bytes);
  for (int y = 0; y < height; ++y) {
    const Span& span = rows[size_t(y)];
    // Going down, whole source rows are added into one row of sums, which has to be cleared for
    // each target row.
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (size_t k = 0; k < span.weights.size(); ++k) {
      const uint8_t* in = &across[size_t(span.first + int(k)) * row_bytes];
      const float weight = span.weights[k];
      for (size_t i = 0; i < row_bytes; ++i) sum[i] += weight * in[i];
    }
    uint8_t* out = &resized.rgba[size_t(y) * row_bytes];
    for (size_t i = 0; i < row_bytes; ++i) out[i] = Clamp(sum[i]);
  }
  return resized;
}

Result<std::optional<std::vector<uint8_t>>> NarrowToJpeg(std::span<const uint8_t> bytes, int width,
                                                         int quality) {
  if (width <= 0) return Failf(ErrorKind::kInvalidInput, "image: width {} is not positive", width);
  Image decoded;
  int full_width = 0;
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xFF\xD8\xFF", 3) == 0) {
    decoded = TRY(image_internal::DecodeJpegScaled(bytes, width, full_width));
  } else {
    decoded = TRY(DecodeToRgba(bytes));
    full_width = decoded.width;
  }
  // The test needs the picture's own width, not the decoded one. A 4000 wide JPEG asked for at
  // 1000 is already decoded at 1000, yet it must still be encoded anew. An empty result means the
  // picture is narrow enough as it is.
  if (full_width <= width) return std::nullopt;
  // Keeps the proportions: 1000x750 narrowed to 900 gives 675. A flat 1000x3 picture at width 100
  // would round to 0, hence the minimum of 1.
  const int height = std::max(1, int(std::lround(double(decoded.height) * width / decoded.width)));
  if (decoded.width != width || decoded.height != height) {
    decoded = ResizeImage(decoded, width, height);
  }
  return TRY(EncodeJpeg(decoded, quality));
}

}  // namespace platform
