/*
 * Decodes one sequence: the lead byte fixes the length, its payload bits and the range allowed for
 * the second byte, then each later byte is checked and adds six bits.
 */
#include "platform/base/utf8.h"

namespace platform {

size_t Utf8SequenceLength(std::string_view text, uint32_t* code_point) {
  if (text.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  uint32_t value;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead < 0x80) {
    length = 1, value = lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // A continuation byte (80 to BF), C0 or C1 (overlong), or F5 and up.
    return 0;
  }
  // Must come before the reads below, as byte() checks no bounds.
  if (text.size() < length) return 0;
  if (length > 1 && (byte(1) < low || byte(1) > high)) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    // E2 82 AC grows as 0x2, 0x82, 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (code_point != nullptr) *code_point = value;
  return length;
}

}  // namespace platform
