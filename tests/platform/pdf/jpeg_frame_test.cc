/*
 * Feeds JPEG byte sequences to ReadJpegFrame and checks the size, colour model and ink inversion
 * it reports, or the exact text of its refusal. Some pictures come whole from TestJpeg; others are
 * joined from hand-built segments, so that a single marker, length or field can be odd. FrameOf
 * turns either kind into the read callback through which ReadJpegFrame pulls its bytes, and the
 * last test puts a failing callback in its place.
 */
#include "platform/pdf/jpeg_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_images.h"

namespace platform::pdf {
namespace {

using Bytes = std::vector<uint8_t>;
using tovaki::testing::JpegKind;
using tovaki::testing::TestJpeg;

// Serves `bytes` the way a file would: a read near the end comes back short, and one at or past
// the end returns 0. With 4 bytes, a read of 8 at offset 3 copies 1 byte.
Result<JpegFrame> FrameOf(const Bytes& bytes) {
  return ReadJpegFrame([&](uint64_t offset, std::span<uint8_t> out) -> Result<size_t> {
    // This has to come first: the sizes are unsigned, so the subtraction below would wrap to a
    // huge count for an offset past the end.
    if (offset >= bytes.size()) return 0;
    size_t n = std::min<size_t>(out.size(), bytes.size() - offset);
    std::memcpy(out.data(), bytes.data() + offset, n);
    return n;
  });
}

// A segment: marker, then a length that counts itself, then `body`.
Bytes Segment(uint8_t marker, const Bytes& body) {
  // The length is big-endian and leaves out the two marker bytes: the 12-byte body of kAdobe gives
  // 14, written as 0x00 0x0E. It has 16 bits, so a body may hold at most 65,533 bytes.
  Bytes out = {0xFF, marker, static_cast<uint8_t>((body.size() + 2) >> 8),
               static_cast<uint8_t>(body.size() + 2)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A frame header body: precision, height, width, components (one byte of ids and tables each).
Bytes FrameBody(int precision, int height, int width, int components) {
  // Each cast keeps the low eight bits, so height 20000 (0x4E20) goes out as 0x4E, 0x20. Height
  // comes before width, the reverse of TestJpeg.
  Bytes body = {static_cast<uint8_t>(precision), static_cast<uint8_t>(height >> 8),
                static_cast<uint8_t>(height),    static_cast<uint8_t>(width >> 8),
                static_cast<uint8_t>(width),     static_cast<uint8_t>(components)};
  for (int c = 0; c < components; ++c) body.insert(body.end(), {uint8_t(c + 1), 0x11, 0});
  return body;
}

const Bytes kStart = {0xFF, 0xD8};
const Bytes kAdobe = Segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2});
const Bytes kJfif = Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct FrameCase {
  std::string name;
  Bytes bytes;
  int width;
  int height;
  JpegColour colour;
  bool inverted_cmyk;
};

TEST(JpegFrame, ReadsSizeAndColourModel) {
  // Four components make a picture CMYK, but that does not settle inversion: the Adobe picture is
  // inverted and the one with only a JFIF segment is not. The last case shows that an Adobe
  // segment changes nothing for three components.
  const std::vector<FrameCase> cases = {
      {"baseline colour", TestJpeg(64, 48), 64, 48, JpegColour::kRgb, false},
      {"progressive", TestJpeg(33, 17, JpegKind::kProgressive), 33, 17, JpegColour::kRgb, false},
      {"grey", TestJpeg(40, 30, JpegKind::kGrey), 40, 30, JpegColour::kGrey, false},
      {"Adobe CMYK", TestJpeg(21, 11, JpegKind::kCmyk), 21, 11, JpegColour::kCmyk, true},
      {"plain CMYK", Concat({kStart, kJfif, Segment(0xC0, FrameBody(8, 7, 9, 4))}), 9, 7,
       JpegColour::kCmyk, false},
      {"extended sequential, fill bytes and a restart marker before the frame",
       Concat(
           {kStart, {0xFF, 0xFF, 0xD0}, kJfif, {0xFF}, Segment(0xC1, FrameBody(8, 20000, 800, 3))}),
       800, 20000, JpegColour::kRgb, false},
      {"Adobe segment on a colour picture",
       Concat({kStart, kAdobe, Segment(0xC2, FrameBody(8, 2, 3, 3))}), 3, 2, JpegColour::kRgb,
       false},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = FrameOf(c.bytes);
    ASSERT_TRUE(frame.has_value()) << frame.error().message;
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    EXPECT_EQ(frame->colour, c.colour);
    EXPECT_EQ(frame->inverted_cmyk, c.inverted_cmyk);
  }
}

TEST(JpegFrame, RefusesWhatCannotBeEmbedded) {
  Bytes good = TestJpeg(8, 8);
  // The SOF number in an error is the marker less 0xC0, so 0xC9 reads as SOF9. An end-of-image
  // marker (0xD9), a scan (0xDA), a byte other than 0xFF where a marker is due, or a segment
  // length of 1, too short for its own two bytes, all count as ending before the frame header,
  // just like running out of data.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "not a JPEG file"},
      {{0x89, 'P', 'N', 'G'}, "not a JPEG file"},
      {kStart, "JPEG ends before its frame header"},
      {Bytes(good.begin(), good.begin() + 30), "JPEG ends before its frame header"},
      {Concat({kStart, kJfif, {0x00, 0x11}}), "JPEG ends before its frame header"},
      {Concat({kStart, kJfif, {0xFF, 0xD9}}), "JPEG ends before its frame header"},
      {Concat({kStart, Segment(0xDA, {1, 1, 0, 0, 63, 0})}), "JPEG ends before its frame header"},
      {Concat({kStart, {0xFF, 0xE0, 0x00, 0x01}}), "JPEG ends before its frame header"},
      {Concat({kStart, Segment(0xC3, FrameBody(8, 8, 8, 3))}),
       "JPEG coding SOF3 cannot be embedded"},
      {Concat({kStart, Segment(0xC9, FrameBody(8, 8, 8, 3))}),
       "JPEG coding SOF9 cannot be embedded"},
      {Concat({kStart, Segment(0xC5, FrameBody(8, 8, 8, 3))}),
       "JPEG coding SOF5 cannot be embedded"},
      {Concat({kStart, Segment(0xC1, FrameBody(12, 8, 8, 3))}),
       "JPEG of 12-bit samples cannot be embedded"},
      {Concat({kStart, Segment(0xC0, FrameBody(8, 8, 8, 2))}),
       "JPEG of 2 colour components cannot be embedded"},
      {Concat({kStart, Segment(0xC0, FrameBody(8, 0, 8, 3))}),
       "JPEG without its size in the frame header cannot be embedded"},
  };
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    auto frame = FrameOf(bytes);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().message, error);
  }
}

TEST(JpegFrame, PassesReadErrorsOn) {
  // Fails on any read, so the error has to come back with its kind and text intact, not recast as
  // a JPEG that ended early.
  auto frame = ReadJpegFrame([](uint64_t, std::span<uint8_t>) -> Result<size_t> {
    return Fail(ErrorKind::kIo, "disk on fire");
  });
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(), (Error{ErrorKind::kIo, "disk on fire"}));
}

}  // namespace
}  // namespace platform::pdf
