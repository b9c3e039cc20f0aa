/*
 * Appends single JSON values (strings, integers, floating-point numbers) to a string the caller
 * owns. Nothing is cleared or separated here, so commas, colons and brackets are up to the caller.
 * Input that JSON cannot express is replaced instead of reported: broken UTF-8 by U+FFFD,
 * infinities and NaN by null.
 */
#include "platform/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid (overlong
// forms, surrogates and code points past U+10FFFF are invalid).
size_t ValidSequenceLength(const unsigned char* s, size_t available, uint32_t* code_point) {
  unsigned char lead = s[0];
  size_t length;
  uint32_t cp;
  uint32_t minimum;
  if (lead < 0xC2) return 0;  // continuation bytes and overlong two-byte leads
  if (lead < 0xE0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead < 0xF0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead < 0xF5) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // is not read past it.
  if (available < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // The minimum catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800. The upper limit catches F4 90 80 80, which is 0x110000.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return length;
}

// JSON itself does not require escaping <, > and &; escaping them keeps text such as </script>
// from ending a script element around the JSON. Bytes from 0x80 up are only picked out for the
// UTF-8 check.
bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

}  // namespace

// Plain stretches are copied in one go: `i` scans ahead while `start` marks where the uncopied
// stretch begins. Each replacement first flushes that stretch, then moves `start` behind the
// replaced bytes.
void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (!NeedsEscape(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t length = ValidSequenceLength(s + i, n - i, &cp);
      // Valid characters stay in the stretch unescaped. U+2028 and U+2029 are legal in JSON but
      // were long line ends in JavaScript source, so they are escaped.
      if (length != 0 && cp != 0x2028 && cp != 0x2029) {
        i += length;
        continue;
      }
      out.append(text.data() + start, i - start);
      if (length == 0) {
        out.append("\\ufffd");
        // Only one byte is skipped, so a valid character right after a bad byte survives. A cut
        // sequence E2 82 therefore gives two replacement characters.
        i += 1;
      } else {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += length;
      }
      start = i;
      continue;
    }
    out.append(text.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
    start = i;
  }
  out.append(text.data() + start, n - start);
  out.push_back('"');
}

void AppendJsonInteger(std::string& out, int64_t value) {
  // The longest value, the smallest int64_t, takes 20 characters with its sign, so to_chars cannot
  // run out of room.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void AppendJsonUnsigned(std::string& out, uint64_t value) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void AppendJsonFloat(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buffer[64];
  double magnitude = std::fabs(value);
  // These are the bounds at which JavaScript switches to exponents. Zero is excluded because it
  // would otherwise count as tiny and come out as 0e+00.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    char* end =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    // "1e-07" becomes "1e-7"; positive exponents keep their two digits ("1e+21").
    size_t length = end - buffer;
    if (length >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --length;
    }
    out.append(buffer, length);
    return;
  }
  // to_chars without a precision writes the fewest digits that read back as the same double, so
  // 0.1 stays 0.1. The bounds above keep the fixed form well within 64 characters.
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
  out.append(buffer, end);
}

}  // namespace platform
