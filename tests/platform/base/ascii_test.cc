#include "platform/base/ascii.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(AsciiTest, ChangesTheCaseOfAsciiLettersOnly) {
  EXPECT_EQ(AsciiLowered("Content-Type: AZaz09@[`{"), "content-type: azaz09@[`{");
  // Bytes of other scripts, also those whose value lies in A-Z once the top bit is dropped.
  EXPECT_EQ(AsciiLowered("\xc3\x81\xc1\xda"), "\xc3\x81\xc1\xda");
}

TEST(AsciiTest, ComparesWithoutCase) {
  EXPECT_TRUE(EqualsIgnoringAsciiCase("Authorization", "aUTHORIZATION"));
  EXPECT_TRUE(EqualsIgnoringAsciiCase("", ""));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("cookie", "cookies"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("[", "{"));  // "{" is not the lower case of "["
  EXPECT_FALSE(EqualsIgnoringAsciiCase("\xc1", "\xe1"));
}

}  // namespace
}  // namespace platform
