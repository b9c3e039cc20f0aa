#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "tests/support/test_images.h"

namespace platform {
namespace {

using tovaki::testing::JpegKind;
using tovaki::testing::TestJpeg;
using tovaki::testing::TestPicture;
using tovaki::testing::TestPng;

using Bytes = std::vector<uint8_t>;

// The mean absolute difference of two pictures of one size, per channel value.
double MeanDifference(const Image& a, const Image& b) {
  double sum = 0;
  for (size_t i = 0; i < a.rgba.size(); ++i) sum += std::abs(int(a.rgba[i]) - int(b.rgba[i]));
  return sum / double(a.rgba.size());
}

TEST(NarrowToJpegTest, ShrinksToTheWidthAndKeepsTheProportions) {
  struct Case {
    std::string name;
    std::function<Bytes()> make;
    int width;
    int expected_height;
  };
  const std::vector<Case> cases = {
      // 1000 wide: decoded at 4/8 (500), then resampled.
      {"jpeg to 400", [] { return TestJpeg(1000, 600); }, 400, 240},
      // Exactly one of the decoder's scales: no resampling at all.
      {"jpeg to 500", [] { return TestJpeg(1000, 600); }, 500, 300},
      {"jpeg to 1 pixel", [] { return TestJpeg(1000, 600); }, 1, 1},
      {"jpeg one less", [] { return TestJpeg(1000, 600); }, 999, 599},
      {"progressive", [] { return TestJpeg(801, 1203, JpegKind::kProgressive); }, 600, 901},
      {"grey", [] { return TestJpeg(640, 480, JpegKind::kGrey); }, 320, 240},
      {"cmyk", [] { return TestJpeg(640, 480, JpegKind::kCmyk); }, 300, 225},
      {"png", [] { return TestPng(300, 200); }, 150, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes source = c.make();
    auto narrowed = NarrowToJpeg(source, c.width, 85);
    ASSERT_TRUE(narrowed) << narrowed.error().message;
    ASSERT_TRUE(narrowed->has_value());
    auto info = DecodeImage(**narrowed);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(*info, (ImageInfo{"jpeg", c.width, c.expected_height}));
  }
}

// The scaled decode and the resampling must show the picture, not something of its size: the
// shrunk page is compared with the full decode shrunk by the box filter alone.
TEST(NarrowToJpegTest, LooksLikeThePictureShrunk) {
  Bytes source = TestJpeg(1000, 600);
  Image full = DecodeToRgba(source).value();
  Image reference = ResizeImage(full, 400, 240);
  Image shrunk = DecodeToRgba(NarrowToJpeg(source, 400, 90).value().value()).value();
  ASSERT_EQ(shrunk.width, 400);
  EXPECT_LT(MeanDifference(shrunk, reference), 4.0);
}

TEST(NarrowToJpegTest, NothingForAPictureNotWiderAndErrorsForBadInput) {
  Bytes jpeg = TestJpeg(300, 200);
  EXPECT_EQ(NarrowToJpeg(jpeg, 300, 85).value(), std::nullopt);
  EXPECT_EQ(NarrowToJpeg(jpeg, 5000, 85).value(), std::nullopt);
  EXPECT_EQ(NarrowToJpeg(TestPng(300, 200), 301, 85).value(), std::nullopt);
  struct Case {
    Bytes bytes;
    int width;
    std::string error;
  };
  Bytes cut(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
  const std::vector<Case> cases = {
      {jpeg, 0, "image: width 0 is not positive"},
      {jpeg, -3, "image: width -3 is not positive"},
      {Bytes{'a', 'b', 'c'}, 10, "image: unknown format"},
      {cut, 10, "jpeg: data ends before the image does"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto narrowed = NarrowToJpeg(c.bytes, c.width, 85);
    ASSERT_FALSE(narrowed);
    EXPECT_EQ(narrowed.error().message, c.error);
  }
}

TEST(ResizeImageTest, AveragesTheAreaEachPixelCovers) {
  // Four columns black, white, black, white shrunk to two: each new pixel half and half.
  Image stripes{4, 1, {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}};
  EXPECT_EQ(ResizeImage(stripes, 2, 1).rgba, (Bytes{128, 128, 128, 255, 128, 128, 128, 255}));
  // Three to two: each new pixel is two thirds of an outer pixel and a third of the middle one.
  Image three{3, 1, {0, 0, 0, 255, 90, 90, 90, 255, 180, 180, 180, 255}};
  EXPECT_EQ(ResizeImage(three, 2, 1).rgba, (Bytes{30, 30, 30, 255, 150, 150, 150, 255}));
  Image picture = TestPicture(37, 23);
  Image same = ResizeImage(picture, 37, 23);
  EXPECT_EQ(same.rgba, picture.rgba);
  Image tall = ResizeImage(picture, 5, 40);
  EXPECT_EQ(tall.rgba.size(), size_t(5 * 40 * 4));
}

}  // namespace
}  // namespace platform
