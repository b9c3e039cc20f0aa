// Decodes per second, input MB/s and megapixels per second of the picture decoder on a typical
// comic page (a JPEG of about 200 KB), on a PNG and the other formats at the same pixel size,
// and of the JPEG encoder. DecodeImage validates (every scan decoded, no colour conversion
// where avoidable); DecodeToRgba also hands out the pixels.
//
// Usage: image_bench [seconds per row, default 1]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/image/image.h"
#include "tests/support/test_images.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovaki::testing::GifKind;
using tovaki::testing::PngKind;
using tovaki::testing::Texture;
using tovaki::testing::WebpKind;

constexpr int kWidth = 900;
constexpr int kHeight = 1300;
constexpr size_t kTargetJpegSize = 200 * 1024;

// Runs `body` for about `seconds` and returns its rate per second.
double Rate(const std::function<void()>& body, double seconds) {
  body();  // warm the caches and the allocator
  int runs = 0;
  auto start = Clock::now();
  std::chrono::duration<double> elapsed{};
  do {
    body();
    ++runs;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < seconds);
  return runs / elapsed.count();
}

void PrintRow(const std::string& name, size_t input_bytes, double rate) {
  std::fprintf(stderr, "%-40s %8.1f KB %10.1f /s %9.1f MB/s %9.1f Mpx/s\n", name.c_str(),
               input_bytes / 1024.0, rate, rate * input_bytes / 1e6, rate * kWidth * kHeight / 1e6);
}

void BenchDecode(const std::string& name, const std::vector<uint8_t>& bytes, double seconds) {
  if (auto info = platform::DecodeImage(bytes); !info)
    bench::Die(name + ": " + info.error().message);
  PrintRow(name + " DecodeImage", bytes.size(),
           Rate([&] { (void)platform::DecodeImage(bytes); }, seconds));
  PrintRow(name + " DecodeToRgba", bytes.size(),
           Rate([&] { (void)platform::DecodeToRgba(bytes); }, seconds));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (!(seconds > 0)) bench::Die("usage: image_bench [seconds per row]");

  platform::Image page = tovaki::testing::TestPicture(kWidth, kHeight, Texture::kDetailed);
  int quality = tovaki::testing::JpegQualityForSize(page, kTargetJpegSize);
  std::vector<uint8_t> jpeg =
      tovaki::testing::TestJpeg(page, tovaki::testing::JpegKind::kBaseline, quality);
  std::vector<uint8_t> progressive =
      tovaki::testing::TestJpeg(page, tovaki::testing::JpegKind::kProgressive, quality);
  std::fprintf(stderr, "pictures of %dx%d; the page JPEG is quality %d\n", kWidth, kHeight,
               quality);

  BenchDecode("jpeg", jpeg, seconds);
  BenchDecode("jpeg progressive", progressive, seconds);
  BenchDecode("png rgb", tovaki::testing::TestPng(kWidth, kHeight, PngKind::kRgb), seconds);
  BenchDecode("png rgba", tovaki::testing::TestPng(kWidth, kHeight, PngKind::kRgba), seconds);
  BenchDecode("gif", tovaki::testing::TestGif(kWidth, kHeight, GifKind::kStatic), seconds);
  BenchDecode("webp lossy", tovaki::testing::TestWebp(kWidth, kHeight, WebpKind::kLossy), seconds);
  BenchDecode("webp lossless", tovaki::testing::TestWebp(kWidth, kHeight, WebpKind::kLossless),
              seconds);

  platform::Image opaque = page;
  for (size_t i = 3; i < opaque.rgba.size(); i += 4) opaque.rgba[i] = 255;
  for (int encode_quality : {75, 100}) {
    size_t size = 0;
    double rate = Rate(
        [&] {
          auto bytes = platform::EncodeJpeg(opaque, encode_quality);
          if (!bytes) bench::Die(bytes.error().message);
          size = bytes->size();
        },
        seconds);
    PrintRow("EncodeJpeg quality " + std::to_string(encode_quality), size, rate);
  }
  return 0;
}
