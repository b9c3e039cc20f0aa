/*
 * Appends JSON scalars to the end of a caller's string, leaving commas, colons and nesting to the
 * caller. Strings are scanned once, and stretches that need no change are copied whole between
 * escapes. Numbers are formatted by std::to_chars in a stack buffer, so the locale plays no part,
 * and both float overloads share one template.
 */
#include "platform/data/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/base/utf8.h"

namespace platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for bytes from 0x80 up only to send them to the UTF-8 check; most valid sequences are then
// copied unchanged.
bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

}  // namespace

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
      size_t length = Utf8SequenceLength(text.substr(i), &cp);
      // A valid sequence joins the pending run: `start` stays put, so a later append copies it.
      if (length != 0 && cp != 0x2028 && cp != 0x2029) {
        i += length;
        continue;
      }
      out.append(text.data() + start, i - start);
      if (length == 0) {
        out.append("\\ufffd");
        // Skip just one byte, so that the next is tried as the start of a sequence of its own.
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
  // The longest values, such as -9223372036854775808, take 20 characters, so to_chars has room.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void AppendJsonUnsigned(std::string& out, uint64_t value) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

namespace {

template <typename F>
void AppendShortest(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buffer[64];
  // Zero has no exponent form here: it falls through to fixed, which keeps the sign of -0.
  F magnitude = std::fabs(value);
  // The bounds are compared in F, so that the float nearest 1e-6 still counts as plain decimal.
  if (magnitude != 0 && (magnitude < F(1e-6) || magnitude >= F(1e21))) {
    char* end =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    // "1e-07" becomes "1e-7"; positive exponents keep their two digits ("1e+21").
    size_t length = end - buffer;
    // Three-digit exponents don't match: in "1e-100" end[-4] is '-'.
    if (length >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --length;
    }
    out.append(buffer, length);
    return;
  }
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
  out.append(buffer, end);
}

}  // namespace

void AppendJsonFloat(std::string& out, double value) { AppendShortest(out, value); }
void AppendJsonFloat(std::string& out, float value) { AppendShortest(out, value); }

}  // namespace platform
