#include "tvz/scramble.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/archive_tools.h"

namespace tvz {
namespace {

// Lengths around the sixteen-byte blocks and starts off their alignment: every byte is changed
// exactly once, none outside the span.
TEST(ScrambleTest, EveryByteOfTheSpanAndNoOther) {
  const std::vector<uint8_t> original = tovaki::testing::RandomBytes(300, 7);
  for (size_t start : {0, 1, 7, 15}) {
    for (size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 64, 65, 255}) {
      SCOPED_TRACE(::testing::Message() << "start " << start << " length " << length);
      std::vector<uint8_t> bytes = original;
      Scramble(std::span(bytes).subspan(start, length));
      for (size_t i = 0; i < bytes.size(); ++i) {
        const bool inside = i >= start && i < start + length;
        ASSERT_EQ(bytes[i], inside ? original[i] ^ kScrambleByte : original[i]) << "byte " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tvz
