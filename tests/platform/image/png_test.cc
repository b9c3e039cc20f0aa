/*
 * Checks DecodePng and DecodePngFile against PNG streams assembled in memory, so the expected
 * pixels are known exactly. Gradient makes RGBA pixels, RowsOf or Adam7 lays them out as scanlines
 * with filter bytes, and PngWriter compresses these and wraps them in checksummed chunks. The
 * writer appends to one buffer: signature and IHDR on construction, then extra chunks such as a
 * palette, then the pixel data and end chunk in Finish, so the order of calls is the order in the
 * stream. Failures are compared by their full message.
 */
#include "platform/image/png.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using Bytes = std::vector<uint8_t>;

// The values go into IHDR as they are. The fixed uint8_t base lets them stand in a braced byte
// list without a narrowing cast.
enum ColorType : uint8_t { kGray = 0, kRgb = 2, kPalette = 3, kGrayAlpha = 4, kRgba = 6 };

// A minimal PNG writer: stored (uncompressed) deflate blocks and filter type 0 keep it small
// enough to trust, while the decoder still has to run its full inflate and unfilter paths.
class PngWriter {
 public:
  // Most significant byte first, as PNG and the zlib checksum need: 0x01020304 is appended as 01
  // 02 03 04.
  static void Put32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<uint8_t>(value >> shift));
  }

  // Works bit by bit, without a table. `begin` lets Chunk leave out everything before its type
  // field.
  static uint32_t Crc32(const Bytes& data, size_t begin) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = begin; i < data.size(); ++i) {
      crc ^= data[i];
      // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the
      // polynomial is applied only for a set bit, without a branch.
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  }

  // Wraps the bytes as a zlib stream: two header bytes, stored blocks, then the Adler-32 sum of
  // the raw input. A 26-byte input gives one block that starts 01 1A 00 E5 FF.
  static Bytes Zlib(const Bytes& raw) {
    Bytes out = {0x78, 0x01};
    size_t offset = 0;
    // The body runs once even for empty input, because a deflate stream needs a final block.
    do {
      // A stored block keeps its length in 16 bits, which caps it at 65535 bytes.
      const size_t length = std::min<size_t>(raw.size() - offset, 65535);
      // Bit 0 marks the last block and the two zero bits above it mean "stored". The rest of the
      // byte is padding, so the length starts on a byte boundary.
      out.push_back(offset + length == raw.size() ? 1 : 0);
      out.push_back(static_cast<uint8_t>(length));
      out.push_back(static_cast<uint8_t>(length >> 8));
      // The inverted length must follow the length, low byte first, or an inflater rejects the
      // block.
      out.push_back(static_cast<uint8_t>(~length));
      out.push_back(static_cast<uint8_t>(~length >> 8));
      out.insert(out.end(), raw.begin() + offset, raw.begin() + offset + length);
      offset += length;
    } while (offset < raw.size());
    // Adler-32 covers the raw bytes only, not the block headers. Reducing at each step keeps both
    // sums under 65521, so each fits its 16-bit half; a single byte 1 gives a = 2, b = 2 and the
    // sum 0x00020002.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
      a = (a + byte) % 65521;
      b = (b + a) % 65521;
    }
    Put32(out, (b << 16) | a);
    return out;
  }

  PngWriter(uint32_t width, uint32_t height, uint8_t bit_depth, ColorType color_type,
            uint8_t interlace = 0) {
    png_ = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    Put32(header, width);
    Put32(header, height);
    // The two zeros are the compression and filter methods, the only values PNG defines.
    header.insert(header.end(), {bit_depth, color_type, 0, 0, interlace});
    Chunk("IHDR", header);
  }

  // `type` must have four characters; nothing here checks it. Returns the writer so that calls can
  // be chained.
  PngWriter& Chunk(std::string_view type, const Bytes& data) {
    Put32(png_, static_cast<uint32_t>(data.size()));
    // Taken after the length is written: the CRC covers type and data but not the length.
    const size_t start = png_.size();
    png_.insert(png_.end(), type.begin(), type.end());
    png_.insert(png_.end(), data.begin(), data.end());
    Put32(png_, Crc32(png_, start));
    return *this;
  }

  // `scanlines` already holds a filter byte in front of every row.
  Bytes Finish(const Bytes& scanlines) {
    // Appends to the same buffer as Chunk, so Finish ends the stream and is meant to be called
    // once per writer.
    Chunk("IDAT", Zlib(scanlines));
    Chunk("IEND", {});
    return png_;
  }

 private:
  Bytes png_;
};

// Rows of packed samples, each given a "no filter" byte.
Bytes Unfiltered(const std::vector<Bytes>& rows) {
  Bytes out;
  for (const Bytes& row : rows) {
    out.push_back(0);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// The scanlines of an 8-bit RGBA picture in Adam7 order: seven reduced pictures, empty ones left
// out entirely.
Bytes Adam7(const Bytes& rgba, int width, int height) {
  // First column and row of a pass, then the steps between its columns and rows.
  struct Pass {
    int x0, y0, dx, dy;
  };
  constexpr Pass kPasses[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  Bytes out;
  for (const Pass& pass : kPasses) {
    // Without this, a pass with no columns would still emit a filter byte per row. A pass with no
    // rows needs no such check, as the loop below does not run.
    if (pass.x0 >= width) continue;
    for (int y = pass.y0; y < height; y += pass.dy) {
      out.push_back(0);
      for (int x = pass.x0; x < width; x += pass.dx) {
        const auto* pixel = &rgba[(static_cast<size_t>(y) * width + x) * 4];
        out.insert(out.end(), pixel, pixel + 4);
      }
    }
  }
  return out;
}

// The casts wrap modulo 256, so large pictures stay valid: x = 13 gives red 260, stored as 4.
// Pixel (2, 1) is 40, 30, 3, 253; alpha varies too, so losing it would show.
Bytes Gradient(int width, int height) {
  Bytes rgba;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      rgba.insert(rgba.end(), {static_cast<uint8_t>(x * 20), static_cast<uint8_t>(y * 30),
                               static_cast<uint8_t>(x + y), static_cast<uint8_t>(255 - x * y)});
    }
  }
  return rgba;
}

Bytes RowsOf(const Bytes& rgba, int width, int height) {
  std::vector<Bytes> rows;
  for (int y = 0; y < height; ++y) {
    rows.emplace_back(rgba.begin() + y * width * 4, rgba.begin() + (y + 1) * width * 4);
  }
  return Unfiltered(rows);
}

TEST(PngDecodeTest, DecodesRgbaPixelsRowByRow) {
  const Bytes rgba = Gradient(3, 2);
  const Result<Image> image = DecodePng(PngWriter(3, 2, 8, kRgba).Finish(RowsOf(rgba, 3, 2)));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_EQ(image->width, 3);
  EXPECT_EQ(image->height, 2);
  EXPECT_EQ(image->rgba, rgba);
}

TEST(PngDecodeTest, InterlacedImageDecodesToTheSamePixels) {
  // 11x9 leaves partial blocks in every pass, the 1-pixel-wide edges included.
  const Bytes rgba = Gradient(11, 9);
  // No pass is empty at this size. The second one holds only column 4, at rows 0 and 8.
  const Result<Image> image =
      DecodePng(PngWriter(11, 9, 8, kRgba, /*interlace=*/1).Finish(Adam7(rgba, 11, 9)));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_EQ(image->width, 11);
  EXPECT_EQ(image->height, 9);
  EXPECT_EQ(image->rgba, rgba);
}

TEST(PngDecodeTest, ImagesLargerThanOneDeflateBlockDecode) {
  // Each row is 1 + 200 * 4 = 801 bytes, 80100 in all, split into blocks of 65535 and 14565.
  const Bytes rgba = Gradient(200, 100);  // 80 KB of scanlines: two stored blocks
  const Result<Image> image =
      DecodePng(PngWriter(200, 100, 8, kRgba).Finish(RowsOf(rgba, 200, 100)));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_EQ(image->rgba, rgba);
}

TEST(PngDecodeTest, EveryColourTypeBecomesRgba8) {
  // Samples of less than 8 bits are scaled to the full range: the 4-bit 5 becomes 5 * 17 = 0x55
  // and F becomes 255. The one-entry tRNS covers palette index 0 only, so index 1 stays opaque.
  // The RGB key holds three 16-bit samples, 1, 2, 3, and makes only the exactly equal pixel
  // transparent.
  const struct {
    const char* name;
    uint8_t bit_depth;
    ColorType color_type;
    // Written between IHDR and the pixel data in this order, so PLTE has to come before tRNS.
    std::vector<std::pair<std::string, Bytes>> chunks;
    Bytes row;  // one row of two pixels
    Bytes rgba;
  } cases[] = {
      {"gray 8", 8, kGray, {}, {0x00, 0x80}, {0, 0, 0, 255, 128, 128, 128, 255}},
      {"gray 1", 1, kGray, {}, {0b1000'0000}, {255, 255, 255, 255, 0, 0, 0, 255}},
      {"gray 4", 4, kGray, {}, {0x5F}, {0x55, 0x55, 0x55, 255, 255, 255, 255, 255}},
      {"gray alpha 8", 8, kGrayAlpha, {}, {10, 20, 30, 40}, {10, 10, 10, 20, 30, 30, 30, 40}},
      {"rgb 8", 8, kRgb, {}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {"rgb 16 keeps the high byte",
       16,
       kRgb,
       {},
       {0xAB, 0x00, 0x12, 0x00, 0x56, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x7F, 0x00},
       {0xAB, 0x12, 0x56, 255, 0xFF, 0x00, 0x7F, 255}},
      {"rgba 16",
       16,
       kRgba,
       {},
       {0x10, 0, 0x20, 0, 0x30, 0, 0x40, 0, 0xFF, 0, 0xFE, 0, 0xFD, 0, 0xFC, 0},
       {0x10, 0x20, 0x30, 0x40, 0xFF, 0xFE, 0xFD, 0xFC}},
      {"palette with transparency",
       8,
       kPalette,
       {{"PLTE", {10, 20, 30, 40, 50, 60}}, {"tRNS", {0x80}}},
       {1, 0},
       {40, 50, 60, 255, 10, 20, 30, 128}},
      {"palette 2-bit",
       2,
       kPalette,
       {{"PLTE", {1, 1, 1, 2, 2, 2, 3, 3, 3}}},
       {0b1000'0000},
       {3, 3, 3, 255, 1, 1, 1, 255}},
      {"rgb colour key",
       8,
       kRgb,
       {{"tRNS", {0, 1, 0, 2, 0, 3}}},
       {1, 2, 3, 1, 2, 4},
       {1, 2, 3, 0, 1, 2, 4, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PngWriter writer(2, 1, c.bit_depth, c.color_type);
    for (const auto& [type, data] : c.chunks) writer.Chunk(type, data);
    const Result<Image> image = DecodePng(writer.Finish(Unfiltered({c.row})));
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->width, 2);
    EXPECT_EQ(image->height, 1);
    EXPECT_EQ(image->rgba, c.rgba);
  }
}

TEST(PngDecodeTest, BadDataFailsWithItsReason) {
  const Bytes good = PngWriter(3, 2, 8, kRgba).Finish(RowsOf(Gradient(3, 2), 3, 2));
  const std::string text = "GIF89a this is not a picture at all";
  Bytes bad_crc = good;
  // The signature takes 8 bytes, the chunk's length and type 8, and the IHDR data 13, which puts
  // the CRC at offset 29.
  bad_crc[8 + 8 + 13] ^= 0xFF;  // first CRC byte of IHDR
  // The header promises far more pixels than the one tiny row supplied, yet the expected error is
  // about size, not about missing data.
  Bytes huge = PngWriter(100000, 100000, 8, kRgba).Finish(Unfiltered({{0, 0, 0, 0}}));
  // The pixel data cut drops the 12-byte IEND chunk and 20 bytes more: the IDAT checksum, the
  // Adler-32 sum and the last 12 scanline bytes.
  const struct {
    const char* name;
    Bytes data;
    const char* error;
  } cases[] = {
      {"empty", {}, "png: no data"},
      {"not a PNG", Bytes(text.begin(), text.end()), "png: not a PNG image"},
      {"signature only", Bytes(good.begin(), good.begin() + 8),
       "png: data ends before the image does"},
      {"cut inside the header", Bytes(good.begin(), good.begin() + 20),
       "png: data ends before the image does"},
      {"cut inside the pixel data", Bytes(good.begin(), good.end() - 12 - 20),
       "png: data ends before the image does"},
      {"header checksum wrong", bad_crc, "png: invalid chunk checksum"},
      {"absurd dimensions", huge, "png: image too large (100000x100000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Image> image = DecodePng(c.data);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().message, c.error);
  }
}

TEST(PngDecodeFileTest, ReadsTheFileAndNamesMissingOnes) {
  // The process id keeps test processes running side by side from sharing the file.
  const std::string path = ::testing::TempDir() + "png_test_" + std::to_string(getpid()) + ".png";
  const Bytes rgba = Gradient(4, 4);
  const Bytes png = PngWriter(4, 4, 8, kRgba).Finish(RowsOf(rgba, 4, 4));
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is decoded.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), png.size());
  const Result<Image> image = DecodePngFile(path);
  // Removed before the assertion so that a failure leaves no file behind; the same path then
  // serves as the missing file below.
  std::filesystem::remove(path);
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_EQ(image->rgba, rgba);

  const Result<Image> missing = DecodePngFile(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "png: cannot read " + path + ": No such file or directory");
}

TEST(PngDecodeFileTest, TheProgramIconDecodes) {
  // Starts from this source file's directory and climbs three levels. If the compiler was given a
  // relative path, the working directory must suit it.
  const std::filesystem::path icon =
      std::filesystem::path(__FILE__).parent_path() / "../../../assets/icon.png";
  const Result<Image> image = DecodePngFile(icon.string());
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_EQ(image->width, 256);
  EXPECT_EQ(image->height, 256);
}

}  // namespace
}  // namespace platform
