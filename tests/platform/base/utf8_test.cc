#include "platform/base/utf8.h"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace platform {
namespace {

struct Case {
  std::string_view text;
  size_t length;
  uint32_t code_point;  // when length != 0
};

TEST(Utf8SequenceLengthTest, ReadsTheFirstSequenceOrRefusesIt) {
  const Case cases[] = {
      {"", 0, 0},
      {"a", 1, 'a'},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe6\xbc\xab!", 3, 0x6F2B},  // the rest of the text is not read
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", 0, 0},              // continuation byte
      {"\xc0\xaf", 0, 0},          // overlong two-byte form
      {"\xc1\xbf", 0, 0},          // overlong two-byte form
      {"\xe0\x9f\xbf", 0, 0},      // overlong three-byte form
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four-byte form
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},  // lead byte past U+10FFFF
      {"\xe6\xbc", 0, 0},          // cut off
      {"\xe6\x41\xab", 0, 0},      // not a continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    uint32_t code_point = 0xFFFFFFFF;
    EXPECT_EQ(Utf8SequenceLength(c.text, &code_point), c.length);
    if (c.length != 0) {
      EXPECT_EQ(code_point, c.code_point);
    }
    EXPECT_EQ(Utf8SequenceLength(c.text), c.length);
  }
}

}  // namespace
}  // namespace platform
