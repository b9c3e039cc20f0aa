/*
 * Finds a JPEG's size and colour model by hopping from one marker segment to the next, reading a
 * few bytes of each through the caller's `read` and skipping the payload by its stated length. The
 * walk starts after the two start bytes and ends at the first frame header, so the compressed
 * picture data is never read. What an earlier Adobe segment said is carried along in a flag and
 * joined with the component count there.
 */
#include "platform/pdf/jpeg_frame.h"

#include <array>
#include <cstring>

namespace platform::pdf {
namespace {

// Reads exactly `out.size()` bytes at `offset`, or fails with `short_text`.
Result<void> ReadExactly(const ReadAt& read, uint64_t offset, std::span<uint8_t> out,
                         const char* short_text) {
  size_t got = TRY(read(offset, out));
  if (got != out.size()) return Fail(ErrorKind::kInvalidInput, short_text);
  return {};
}

// JPEG stores its numbers with the high byte first: 0x01 0x2C is 1 * 256 + 44 = 300.
int Big16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// C4, C8 and CC lie inside the range but stand for Huffman tables, a reserved extension and
// arithmetic conditioning, so they are passed over like other segments.
bool IsFrameMarker(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

Result<JpegFrame> ReadJpegFrame(const ReadAt& read) {
  constexpr const char* kNoFrame = "JPEG ends before its frame header";
  std::array<uint8_t, 2> start{};
  if (TRY(read(0, start)) != start.size() || start[0] != 0xFF || start[1] != 0xD8) {
    return Fail(ErrorKind::kInvalidInput, "not a JPEG file");
  }
  JpegFrame frame;
  bool adobe = false;
  uint64_t offset = 2;
  for (;;) {
    // A marker is 0xFF, any number of 0xFF fill bytes, then the marker code.
    std::array<uint8_t, 1> byte{};
    TRY(ReadExactly(read, offset++, byte, kNoFrame));
    if (byte[0] != 0xFF) return Fail(ErrorKind::kInvalidInput, kNoFrame);
    do {
      TRY(ReadExactly(read, offset++, byte, kNoFrame));
    } while (byte[0] == 0xFF);
    uint8_t marker = byte[0];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA)
      return Fail(ErrorKind::kInvalidInput, kNoFrame);  // end, or scan data
    std::array<uint8_t, 2> length_bytes{};
    TRY(ReadExactly(read, offset, length_bytes, kNoFrame));
    int length = Big16(length_bytes.data());
    // The length includes its own two bytes, so less than 2 is malformed, and the payload starts
    // at `offset + 2`.
    if (length < 2) return Fail(ErrorKind::kInvalidInput, kNoFrame);
    if (marker == 0xEE && length >= 14) {
      std::array<uint8_t, 5> tag{};
      TRY(ReadExactly(read, offset + 2, tag, kNoFrame));
      adobe = std::memcmp(tag.data(), "Adobe", tag.size()) == 0;
    }
    if (IsFrameMarker(marker)) {
      if (marker != 0xC0 && marker != 0xC1 && marker != 0xC2) {
        return Failf(ErrorKind::kInvalidInput, "JPEG coding SOF{} cannot be embedded",
                     marker - 0xC0);
      }
      std::array<uint8_t, 6> header{};  // precision, height, width, components
      TRY(ReadExactly(read, offset + 2, header, kNoFrame));
      if (header[0] != 8)
        return Failf(ErrorKind::kInvalidInput, "JPEG of {}-bit samples cannot be embedded",
                     header[0]);
      frame.height = Big16(&header[1]);
      frame.width = Big16(&header[3]);
      if (frame.width == 0 || frame.height == 0) {
        return Fail(ErrorKind::kInvalidInput,
                    "JPEG without its size in the frame header cannot be embedded");
      }
      switch (header[5]) {
        case 1:
          frame.colour = JpegColour::kGrey;
          break;
        case 3:
          frame.colour = JpegColour::kRgb;
          break;
        case 4:
          frame.colour = JpegColour::kCmyk;
          break;
        default:
          return Failf(ErrorKind::kInvalidInput, "JPEG of {} colour components cannot be embedded",
                       header[5]);
      }
      // The Adobe segment comes before the frame header in every writer's files.
      frame.inverted_cmyk = frame.colour == JpegColour::kCmyk && adobe;
      return frame;
    }
    // `offset` still points at the length field, so adding the length lands on the next marker: a
    // length field at 4 that holds 16 is followed by a marker at 20.
    offset += static_cast<uint64_t>(length);
  }
}

}  // namespace platform::pdf
