/*
 * Feeds generated JPEG, PNG, GIF and WebP files to the header reader, the two decoders and the
 * JPEG encoder, and checks the format, size, pixels or error text that comes back. The sweeping
 * tests walk one constant table of variants and build the bytes anew from its entries. The failure
 * tests start from a valid file and cut it or patch bytes at offsets the format fixes; for PNG
 * they also recompute a chunk checksum when the damage has to get past it. Pixel tests compare
 * with the source picture, exactly for lossless files and within a bound for the others. No test
 * changes shared state, so their order does not matter.
 */
#include "platform/image/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/test_images.h"

namespace platform {
namespace {

using tovaki::testing::GifKind;
using tovaki::testing::JpegKind;
using tovaki::testing::PngKind;
using tovaki::testing::TestGif;
using tovaki::testing::TestJpeg;
using tovaki::testing::TestPicture;
using tovaki::testing::TestPng;
using tovaki::testing::TestWebp;
using tovaki::testing::WebpKind;

using Bytes = std::vector<uint8_t>;

// One row of the variant table: a generator for the file and what decoding must report for it.
// `format` also serves as the expected error prefix when the file is cut, so it has to match the
// decoder's spelling exactly.
struct Sample {
  std::string name;
  // A generator rather than stored bytes, so each call yields a fresh buffer that a test may cut
  // or patch without touching the table.
  std::function<Bytes()> make;
  std::string format;
  int width;
  int height;
};

// Every variant the decoders must handle, at awkward sizes (odd, prime, 1 pixel).
const std::vector<Sample>& Samples() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // in all tests.
  static const std::vector<Sample> samples = {
      {"jpeg baseline", [] { return TestJpeg(64, 48); }, "jpeg", 64, 48},
      {"jpeg 1x1", [] { return TestJpeg(1, 1); }, "jpeg", 1, 1},
      {"jpeg progressive", [] { return TestJpeg(33, 17, JpegKind::kProgressive); }, "jpeg", 33, 17},
      {"jpeg grey", [] { return TestJpeg(40, 30, JpegKind::kGrey); }, "jpeg", 40, 30},
      {"jpeg cmyk", [] { return TestJpeg(21, 11, JpegKind::kCmyk); }, "jpeg", 21, 11},
      {"png rgba", [] { return TestPng(64, 48); }, "png", 64, 48},
      {"png rgb", [] { return TestPng(31, 7, PngKind::kRgb); }, "png", 31, 7},
      {"png palette", [] { return TestPng(40, 30, PngKind::kPalette); }, "png", 40, 30},
      {"png grey16", [] { return TestPng(9, 13, PngKind::kGrey16); }, "png", 9, 13},
      {"png interlaced", [] { return TestPng(37, 23, PngKind::kInterlaced); }, "png", 37, 23},
      {"gif static", [] { return TestGif(64, 48); }, "gif", 64, 48},
      {"gif 1x1", [] { return TestGif(1, 1); }, "gif", 1, 1},
      {"gif interlaced", [] { return TestGif(33, 21, GifKind::kInterlaced); }, "gif", 33, 21},
      {"gif inset", [] { return TestGif(40, 28, GifKind::kInset); }, "gif", 40, 28},
      {"gif animated", [] { return TestGif(60, 40, GifKind::kAnimated); }, "gif", 60, 40},
      {"webp lossy", [] { return TestWebp(64, 48); }, "webp", 64, 48},
      {"webp lossless", [] { return TestWebp(31, 17, WebpKind::kLossless); }, "webp", 31, 17},
      {"webp animated", [] { return TestWebp(60, 40, WebpKind::kAnimated); }, "webp", 60, 40},
  };
  return samples;
}

// Largest per-channel difference between two pictures of one size, over the colour channels of
// pixels that are opaque in `expected`.
int MaxColourDifference(const Image& expected, const Image& actual) {
  // Stays 0 when `expected` has no opaque pixel, so a bound on the result proves nothing for a
  // fully transparent picture.
  int worst = 0;
  // Steps over whole RGBA pixels. `actual` is indexed with the same offsets and must be at least
  // as large as `expected`.
  for (size_t i = 0; i < expected.rgba.size(); i += 4) {
    if (expected.rgba[i + 3] != 255) continue;
    for (size_t c = 0; c < 3; ++c) {
      // The bytes are promoted to int before the subtraction, so 10 against 61 gives -51 and then
      // 51 instead of wrapping.
      worst = std::max(worst, std::abs(expected.rgba[i + c] - actual.rgba[i + c]));
    }
  }
  return worst;
}

// Averages over the colour channels of all pixels and, unlike MaxColourDifference, ignores alpha
// altogether. Both pictures must have the same size and at least one pixel, since the sum is
// divided by the channel count.
double MeanColourDifference(const Image& expected, const Image& actual) {
  double total = 0;
  for (size_t i = 0; i < expected.rgba.size(); i += 4) {
    for (size_t c = 0; c < 3; ++c) total += std::abs(expected.rgba[i + c] - actual.rgba[i + c]);
  }
  // Four bytes per pixel, three of them colour: a 64x48 picture has 12288 bytes, hence 9216
  // channels to average over.
  return total / (expected.rgba.size() / 4 * 3);
}

// Points at the four RGBA bytes of a pixel inside the image's own buffer, so the image must
// outlive the pointer and x and y must lie within it. At width 40, pixel (11, 7) starts at byte (7
// * 40 + 11) * 4 = 1164.
const uint8_t* PixelAt(const Image& image, int x, int y) {
  return &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
}

// The bit-by-bit form of the CRC-32 that PNG chunks carry, with the reflected polynomial. The
// register starts as all ones and is inverted at the end, so empty input gives 0 and the four
// bytes "IEND" give 0xAE426082.
uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // `0 - (crc & 1)` is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only when a one is shifted out.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// Writes four bytes, most significant first, as PNG stores its integers; each assignment keeps the
// low eight bits. 40000 is 0x9C40 and becomes 00 00 9C 40.
void PutBigEndian32(uint8_t* p, uint32_t value) {
  p[0] = value >> 24;
  p[1] = value >> 16;
  p[2] = value >> 8;
  p[3] = value;
}

// The offset of the first PNG chunk of `type`.
size_t FindPngChunk(const Bytes& png, const std::string& type) {
  // Chunks start after the 8-byte signature. The bound guarantees that the length, type and
  // checksum fields, 12 bytes together, can be read.
  for (size_t offset = 8; offset + 12 <= png.size();) {
    uint32_t length = uint32_t{png[offset]} << 24 | png[offset + 1] << 16 | png[offset + 2] << 8 |
                      png[offset + 3];
    // The returned offset is that of the length field; the type follows 4 bytes later and the data
    // 8 bytes later. Callers add these distances themselves.
    if (std::string(png.begin() + offset + 4, png.begin() + offset + 8) == type) return offset;
    // A chunk with 13 data bytes at offset 8 puts the next one at 8 + 12 + 13 = 33.
    offset += 12 + length;
  }
  // Marks the test as failed but does not stop it. The 0 returned then cannot be a real chunk
  // offset, as the signature lies there.
  ADD_FAILURE() << "no " << type << " chunk";
  return 0;
}

// Makes an edited chunk consistent again, so that a decoder gets past the checksum to the damage
// itself. `chunk` is an offset as FindPngChunk returns it, and the length field must still be
// right, because it locates the checksum.
void FixPngChunkChecksum(Bytes& png, size_t chunk) {
  uint32_t length =
      uint32_t{png[chunk]} << 24 | png[chunk + 1] << 16 | png[chunk + 2] << 8 | png[chunk + 3];
  // The checksum covers the 4 type bytes and the data, but not the length field.
  PutBigEndian32(&png[chunk + 8 + length], Crc32(&png[chunk + 4], 4 + length));
}

TEST(DecodeImageTest, ReportsFormatAndSizeOfEveryVariant) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.name);
    Result<ImageInfo> info = DecodeImage(sample.make());
    ASSERT_TRUE(info.has_value()) << info.error().message;
    // The extra parentheses keep the commas of the braced initialiser from splitting the macro's
    // arguments.
    EXPECT_EQ(*info, (ImageInfo{sample.format, sample.width, sample.height}));
  }
}

// The header alone tells the size, also of a picture cut right after it, and of one whose
// pixels would be too many to decode.
TEST(ReadImageInfoTest, ReadsTheSizeFromTheHeaderAlone) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.name);
    Bytes whole = sample.make();
    Result<ImageInfo> info = ReadImageInfo(whole);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(*info, (ImageInfo{sample.format, sample.width, sample.height}));
    // Loses the last two bytes of the file, which the full decoders need but a header reader
    // should not miss.
    Result<ImageInfo> cut = ReadImageInfo(std::span(whole.data(), whole.size() - 2));
    if (sample.format != "webp") {  // libwebp wants the whole first chunk
      ASSERT_TRUE(cut.has_value()) << cut.error().message;
      EXPECT_EQ(*cut, *info);
    }
    // Eight bytes hold at most a signature (that of PNG is exactly eight long), so there is no
    // size to read yet.
    Result<ImageInfo> headless = ReadImageInfo(std::span(whole.data(), 8));
    EXPECT_FALSE(headless.has_value());
  }
  // Width and height sit at 16 and 20, after the signature and the header chunk's length and type.
  // The checksum is left stale here, so this also pins that reading the info does not depend on
  // it.
  Bytes huge = TestPng(4, 4);
  PutBigEndian32(&huge[16], 100'000);
  PutBigEndian32(&huge[20], 100'000);
  EXPECT_EQ(ReadImageInfo(huge).value(), (ImageInfo{"png", 100'000, 100'000}));
  EXPECT_EQ(ReadImageInfo(Bytes{'x', 'y', 'z'}).error().message, "image: unknown format");
}

TEST(DecodeImageTest, TruncatedBodiesFailInEveryFormat) {
  for (const Sample& sample : Samples()) {
    Bytes whole = sample.make();
    // From a cut inside the headers to the loss of the last byte.
    for (size_t size : {size_t{16}, whole.size() / 2, whole.size() * 9 / 10, whole.size() - 1}) {
      SCOPED_TRACE(sample.name + " cut to " + std::to_string(size) + " of " +
                   std::to_string(whole.size()) + " bytes");
      Result<ImageInfo> info = DecodeImage(std::span(whole.data(), size));
      ASSERT_FALSE(info.has_value());
      // `rfind` with position 0 matches only at the start, so this is a prefix test. Even 16 bytes
      // must be enough to name the format in the error instead of reporting an unknown one.
      EXPECT_EQ(info.error().message.rfind(sample.format + ": ", 0), 0u) << info.error().message;
      EXPECT_FALSE(DecodeToRgba(std::span(whole.data(), size)).has_value());
    }
  }
}

TEST(DecodeImageTest, DataCutInsideThePicturesSaysSo) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"jpeg", TestJpeg(64, 48), "jpeg: data ends before the image does"},
      {"png", TestPng(64, 48), "png: data ends before the image does"},
      {"gif", TestGif(64, 48), "gif: data ends before the image does"},
      {"webp", TestWebp(64, 48), "webp: data ends before the image does"},
      {"webp animated", TestWebp(64, 48, WebpKind::kAnimated),
       "webp: data ends before the image does"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three quarters of the file keep the headers and lose part of the picture data, which has to
    // give this exact message; the sweep over all variants checks only the prefix.
    Result<ImageInfo> info = DecodeImage(std::span(c.bytes.data(), c.bytes.size() * 3 / 4));
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message, c.error);
  }
}

TEST(DecodeImageTest, AnythingButTheFourFormatsIsUnknown) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"garbage", "\x13\x37\x00\xFFgarbage bytes that no decoder claims"},
      {"html page",
       "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
       "<body><h1>Not Found</h1></body></html>\n"},
      {"json error", R"({"code":404,"message":"not found"})"},
      {"gif signature alone", "GIF8"},
      {"riff of another kind", "RIFF\x24\x00\x00\x00WAVEfmt "},
      {"jpeg start of image alone", "\xFF\xD8"},
      {"bmp", "BM\x3A\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00"},
  };
  // Both decoders must refuse with the same text, whose prefix is "image: " because no format was
  // recognised.
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    Bytes bytes(text.begin(), text.end());
    Result<ImageInfo> info = DecodeImage(bytes);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message, "image: unknown format");
    Result<Image> image = DecodeToRgba(bytes);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().message, "image: unknown format");
  }
}

TEST(DecodeImageTest, PngWithCorruptImageDataFails) {
  Bytes png = TestPng(64, 48);
  // Offset of the chunk's length field; the data begins 8 bytes further on.
  size_t idat = FindPngChunk(png, "IDAT");
  // Damage inside the compressed stream, with the chunk checksum left stale or made to match:
  // either the checksum or the inflater must catch it.
  Bytes stale = png;
  // Skips the length and type (8 bytes) and 20 bytes of data, so the start of the compressed
  // stream stays intact. XOR with a nonzero value changes each of the 16 bytes whatever it held.
  for (size_t i = 0; i < 16; ++i) stale[idat + 8 + 20 + i] ^= 0x5A;
  Result<ImageInfo> info = DecodeImage(stale);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message, "png: bad checksum in IDAT chunk");

  // The same damage with a checksum that agrees, so the refusal has to come from a later step than
  // the checksum comparison.
  Bytes matching = stale;
  FixPngChunkChecksum(matching, idat);
  info = DecodeImage(matching);
  ASSERT_FALSE(info.has_value());
  // Only the prefix is fixed, as the wording depends on where the damaged stream stops making
  // sense.
  EXPECT_EQ(info.error().message.rfind("png: ", 0), 0u) << info.error().message;

  // Only the checksum of the last image data chunk is wrong: the pixels decode, the file is still
  // damaged.
  Bytes last_checksum = png;
  // The byte before the IEND chunk is the last checksum byte of the chunk in front of it, which
  // the expected message shows to be an IDAT chunk.
  last_checksum[FindPngChunk(png, "IEND") - 1] ^= 1;
  info = DecodeImage(last_checksum);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message, "png: bad checksum in IDAT chunk");
}

TEST(DecodeImageTest, PngWithoutEndChunkFails) {
  Bytes png = TestPng(64, 48);
  // Cuts exactly at the chunk boundary: the image data and its checksum are complete, and the
  // decoder must still insist on the end chunk.
  png.resize(FindPngChunk(png, "IEND"));
  Result<ImageInfo> info = DecodeImage(png);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message, "png: data ends before the image does");
}

// `bytes` with 32 bytes from `offset` set to `fill`.
Bytes Damaged(Bytes bytes, size_t offset, uint8_t fill) {
  // The caller must leave at least 32 bytes after `offset`. `bytes` is a copy, so one original can
  // serve several cases.
  std::fill(bytes.begin() + offset, bytes.begin() + offset + 32, fill);
  return bytes;
}

TEST(DecodeImageTest, DamagedImageDataFails) {
  Bytes jpeg = TestJpeg(64, 48);
  size_t scan = 0;
  // Looks for the start-of-scan marker FF DA. There is no break, so the last match wins. Within
  // scan data an FF byte is followed by 00 or a restart marker, so compressed bytes do not imitate
  // it.
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) scan = i;
  }
  // A JPEG begins with FF D8, so a real scan is never at 0 and 0 can mean "not found".
  ASSERT_GT(scan, 0u);
  // Halfway between the scan marker and the end of the file, so the damage hits compressed data
  // and not the tables before it. A scan at 600 in a file of 1000 bytes would give 800.
  size_t mid_scan = scan + (jpeg.size() - scan) / 2;
  Bytes gif = TestGif(64, 48);
  Bytes webp = TestWebp(64, 48, WebpKind::kLossless);
  // Lossy WebP has no redundancy to check: any bits decode to some picture, so it is absent.
  const std::vector<std::tuple<std::string, Bytes, std::string>> cases = {
      // Zero bits make codes no Huffman table holds; 0xFF bytes read as a marker inside the scan.
      {"jpeg zeros", Damaged(jpeg, mid_scan, 0x00), "jpeg: corrupt image data"},
      {"jpeg marker", Damaged(jpeg, mid_scan, 0xFF), "jpeg: corrupt image data"},
      {"gif", Damaged(gif, gif.size() / 2, 0xFF), "gif: corrupt image data"},
      {"webp lossless", Damaged(webp, webp.size() / 2, 0xFF), "webp: corrupt image data"},
  };
  for (const auto& [name, bytes, error] : cases) {
    SCOPED_TRACE(name);
    Result<ImageInfo> info = DecodeImage(bytes);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message, error);
    EXPECT_FALSE(DecodeToRgba(bytes).has_value());
  }
}

TEST(DecodeImageTest, JpegDefectsThatViewersIgnoreAreAccepted) {
  Bytes jpeg = TestJpeg(64, 48);
  // The insertion below relies on the end marker FF D9 being the last two bytes.
  ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  ASSERT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  // Stray bytes between the scan and the end marker, and junk after the end, as some servers
  // and editors leave them.
  Bytes stray = jpeg;
  // Two bytes before the end is just in front of the end marker, so the stray bytes follow the
  // scan data.
  stray.insert(stray.end() - 2, {0x00, 0x13, 0x37});
  Bytes padded = jpeg;
  padded.insert(padded.end(), 100, 0);
  for (const Bytes& bytes : {stray, padded}) {
    Result<ImageInfo> info = DecodeImage(bytes);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(*info, (ImageInfo{"jpeg", 64, 48}));
  }
}

TEST(DecodeImageTest, HostileSizesFailBeforeAllocating) {
  // JPEG: the frame header's height and width, big-endian after the marker, length and precision.
  Bytes jpeg = TestJpeg(64, 48);
  // Starts behind the two-byte start marker and stops at the first FF C0, the baseline frame
  // header. The bound keeps the writes up to i + 8 inside the file.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // Height is at i + 5 and width at i + 7, high byte first: 0xFDE8 is 65000. Both get the same
      // value.
      jpeg[i + 5] = jpeg[i + 7] = 0xFD;
      jpeg[i + 6] = jpeg[i + 8] = 0xE8;  // 65000
      break;
    }
  }
  // PNG: width and height in the header chunk, under a checksum that matches.
  Bytes png = TestPng(64, 48);
  // 40000x40000 would take 6.4 GB as RGBA, so the size has to be refused from the header.
  PutBigEndian32(&png[16], 40000);
  PutBigEndian32(&png[20], 40000);
  // The header chunk is the first one, at offset 8. With a stale checksum the file could be
  // refused for that instead of for its size.
  FixPngChunkChecksum(png, 8);
  // GIF: the canvas, little-endian after the signature, and separately one frame's size.
  Bytes gif_canvas = TestGif(64, 48);
  // Bytes 6 to 9 are the canvas width and height, two bytes each, so all ones make 65535x65535.
  gif_canvas[6] = gif_canvas[7] = gif_canvas[8] = gif_canvas[9] = 0xFF;
  Bytes gif_frame = TestGif(64, 48);
  constexpr size_t kFrame = 6 + 7 + 3 * 256;  // after the signature, screen and global palette
  // 0x2C introduces a frame. The check stops the test if the palette is not the 256 entries of 3
  // bytes that the offset 6 + 7 + 768 = 781 assumes.
  ASSERT_EQ(gif_frame[kFrame], 0x2C);
  // After the introducer come left and top, then width at +5 and height at +7, low byte first:
  // 0xEA60 is 60000. The canvas stays 64x48, so the limit must be applied to the frame as well.
  gif_frame[kFrame + 5] = gif_frame[kFrame + 7] = 0x60;
  gif_frame[kFrame + 6] = gif_frame[kFrame + 8] = 0xEA;  // 60000
  // WebP: the extended header's canvas, 24-bit little-endian minus one.
  Bytes webp = TestWebp(64, 48, WebpKind::kAnimated);
  // Only the extended header has the canvas fields patched below. It follows the 12-byte RIFF
  // header, with width at 24 and height at 27.
  ASSERT_EQ(std::string(webp.begin() + 12, webp.begin() + 16), "VP8X");
  // 0x4E1F is 19999, and as the file stores the size minus one, the error must name 20000.
  webp[24] = webp[27] = 0x1F;
  webp[25] = webp[28] = 0x4E;  // 19999
  webp[26] = webp[29] = 0;

  const std::vector<std::pair<Bytes, std::string>> cases = {
      {jpeg, "jpeg: image too large (65000x65000)"},
      {png, "png: image too large (40000x40000)"},
      {gif_canvas, "gif: image too large (65535x65535)"},
      {gif_frame, "gif: image too large (60000x60000)"},
      {webp, "webp: image too large (20000x20000)"},
  };
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(error);
    Result<ImageInfo> info = DecodeImage(bytes);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message, error);
    Result<Image> image = DecodeToRgba(bytes);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().message, error);
  }
}

TEST(DecodeToRgbaTest, GivesPixelsOfEveryVariant) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.name);
    Result<Image> image = DecodeToRgba(sample.make());
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->width, sample.width);
    EXPECT_EQ(image->height, sample.height);
    // Four bytes per pixel without row padding, also for grey, palette and CMYK sources.
    EXPECT_EQ(image->rgba.size(), static_cast<size_t>(sample.width) * sample.height * 4);
  }
}

TEST(DecodeToRgbaTest, LosslessFormatsGiveThePictureBack) {
  Image picture = TestPicture(37, 23);
  for (const Bytes& bytes : {TestPng(37, 23), TestPng(37, 23, PngKind::kInterlaced),
                             TestWebp(37, 23, WebpKind::kLossless)}) {
    Result<Image> image = DecodeToRgba(bytes);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    // Compares all four channels byte for byte, so a lost alpha value or a misplaced interlaced
    // row fails here too.
    EXPECT_EQ(image->rgba, picture.rgba);
  }
}

TEST(DecodeToRgbaTest, JpegColoursStayClose) {
  Image picture = TestPicture(64, 48);
  // Colour and CMYK files come back near the original; a CMYK decoder that took the samples
  // as ink amounts would give a negative of it.
  for (JpegKind kind : {JpegKind::kBaseline, JpegKind::kProgressive, JpegKind::kCmyk}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Result<Image> image = DecodeToRgba(TestJpeg(picture, kind, 95));
    ASSERT_TRUE(image.has_value()) << image.error().message;
    // A mean and not a maximum, because lossy coding may miss single pixels by far more, mostly at
    // sharp edges.
    EXPECT_LT(MeanColourDifference(picture, *image), 16.0);
    // JPEG carries no alpha, so the decoder has to fill in 255.
    for (size_t i = 3; i < image->rgba.size(); i += 4) ASSERT_EQ(image->rgba[i], 255);
  }
}

TEST(DecodeToRgbaTest, GifFramesArePaintedWhereTheyLie) {
  // The palette is a 6x6x6 cube, so each channel is off by at most one step.
  Image picture = TestPicture(33, 21);
  Result<Image> plain = DecodeToRgba(TestGif(33, 21));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  // Six levels per channel over 0 to 255 lie 255 / 5 = 51 apart.
  EXPECT_LE(MaxColourDifference(picture, *plain), 51);
  for (size_t i = 3; i < plain->rgba.size(); i += 4) ASSERT_EQ(plain->rgba[i], 255);
  Result<Image> interlaced = DecodeToRgba(TestGif(33, 21, GifKind::kInterlaced));
  ASSERT_TRUE(interlaced.has_value()) << interlaced.error().message;
  // Interlacing changes only the order in which rows are stored, so after decoding not a byte may
  // differ.
  EXPECT_EQ(interlaced->rgba, plain->rgba);

  // An inset frame covers x 10..29 and y 7..20 of a 40x28 canvas; its first column is
  // transparent.
  Result<Image> inset = DecodeToRgba(TestGif(40, 28, GifKind::kInset));
  ASSERT_TRUE(inset.has_value()) << inset.error().message;
  Result<Image> full = DecodeToRgba(TestGif(40, 28));
  ASSERT_TRUE(full.has_value()) << full.error().message;
  for (int y = 0; y < 28; ++y) {
    for (int x = 0; x < 40; ++x) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
      // Starts at 11, not 10, because of the transparent first column; the right and bottom limits
      // are exclusive.
      bool covered = x >= 11 && x < 30 && y >= 7 && y < 21;
      if (covered) {
        // Round brackets matter: they build a vector from the range of four bytes, where braces
        // would make a vector of two pointers.
        ASSERT_EQ(std::vector(PixelAt(*inset, x, y), PixelAt(*inset, x, y) + 4),
                  std::vector(PixelAt(*full, x, y), PixelAt(*full, x, y) + 4));
      } else {
        // Outside the frame only alpha is checked; the colour of a transparent pixel is left open.
        ASSERT_EQ(PixelAt(*inset, x, y)[3], 0);
      }
    }
  }
}

TEST(DecodeToRgbaTest, AnimationsGiveTheFirstFrameOnTheCanvas) {
  Image picture = TestPicture(60, 40);
  Result<Image> webp = DecodeToRgba(TestWebp(60, 40, WebpKind::kAnimated));
  ASSERT_TRUE(webp.has_value()) << webp.error().message;
  // Frame 0 inverts the square of side 10 at the top-left corner.
  Image expected = picture;
  // Inverts colour and keeps alpha, applying to the source picture what the generator did to frame
  // 0.
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 10; ++x) {
      uint8_t* p = &expected.rgba[(static_cast<size_t>(y) * 60 + x) * 4];
      for (int c = 0; c < 3; ++c) p[c] = 255 - p[c];
    }
  }
  // An exact match shows both that the first frame was taken and that nothing of a later one was
  // drawn over it.
  EXPECT_EQ(webp->rgba, expected.rgba);

  Result<Image> gif = DecodeToRgba(TestGif(60, 40, GifKind::kAnimated));
  ASSERT_TRUE(gif.has_value()) << gif.error().message;
  Result<Image> still = DecodeToRgba(TestGif(60, 40));
  ASSERT_TRUE(still.has_value()) << still.error().message;
  EXPECT_EQ(gif->rgba, still->rgba);
}

TEST(EncodeJpegTest, RoundTripKeepsSizeAndColours) {
  Image picture = TestPicture(123, 45);
  // Made opaque first, because the encoder turns transparent pixels black and the colours could
  // then not be compared with the source.
  for (size_t i = 3; i < picture.rgba.size(); i += 4) picture.rgba[i] = 255;
  // Both ends of the accepted quality range and a value between them.
  for (int quality : {1, 75, 100}) {
    SCOPED_TRACE(quality);
    Result<Bytes> jpeg = EncodeJpeg(picture, quality);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;
    Result<ImageInfo> info = DecodeImage(*jpeg);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(*info, (ImageInfo{"jpeg", 123, 45}));
    // Colours are compared only at the top quality, where the bound can be tight; the lower ones
    // check format and size.
    if (quality == 100) {
      Result<Image> back = DecodeToRgba(*jpeg);
      ASSERT_TRUE(back.has_value()) << back.error().message;
      EXPECT_LT(MeanColourDifference(picture, *back), 2.0);
    }
  }
}

TEST(EncodeJpegTest, TransparencyBecomesBlack) {
  Image picture = TestPicture(32, 32);
  // Clears alpha but keeps the colours, so an encoder that merely dropped alpha would bring the
  // picture back instead of black.
  for (size_t i = 3; i < picture.rgba.size(); i += 4) picture.rgba[i] = 0;
  Result<Bytes> jpeg = EncodeJpeg(picture, 100);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;
  Result<Image> back = DecodeToRgba(*jpeg);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Its alpha is 0 too, which MeanColourDifference ignores. MaxColourDifference would skip all of
  // these pixels and report 0.
  Image black{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0)};
  EXPECT_LT(MeanColourDifference(black, *back), 1.0);
}

TEST(EncodeJpegTest, RejectsBadArguments) {
  Image picture = TestPicture(4, 3);
  Image short_buffer = picture;
  // A 4x3 picture needs 4 * 3 * 4 = 48 bytes and now has 47.
  short_buffer.rgba.pop_back();
  // The qualities are the nearest values outside the range. The default image has a buffer that
  // fits its 0x0 size, so it must be refused for being empty.
  const std::vector<std::tuple<Image, int, std::string>> cases = {
      {picture, 0, "jpeg: quality 0 is not between 1 and 100"},
      {picture, 101, "jpeg: quality 101 is not between 1 and 100"},
      {short_buffer, 90, "jpeg: invalid image (4x3, 47 bytes)"},
      {Image{}, 90, "jpeg: invalid image (0x0, 0 bytes)"},
  };
  for (const auto& [image, quality, error] : cases) {
    SCOPED_TRACE(error);
    Result<Bytes> jpeg = EncodeJpeg(image, quality);
    ASSERT_FALSE(jpeg.has_value());
    EXPECT_EQ(jpeg.error().message, error);
  }
}

TEST(EncodeJpegTest, EveryFormatConvertsToJpeg) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.name);
    Result<Image> image = DecodeToRgba(sample.make());
    ASSERT_TRUE(image.has_value()) << image.error().message;
    // Takes whatever the decoder produced, transparent pixels and 1x1 pictures included, so the
    // decoder's output must satisfy the encoder's size check.
    Result<Bytes> jpeg = EncodeJpeg(*image, 100);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;
    Result<ImageInfo> info = DecodeImage(*jpeg);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(*info, (ImageInfo{"jpeg", sample.width, sample.height}));
  }
}

}  // namespace
}  // namespace platform
