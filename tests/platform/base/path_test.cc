/*
 * Checks path cleaning and joining by their text results, with nothing created on disk. A joined
 * path comes out cleaned too, so ".." in a later part can climb out of the first.
 */
#include "platform/base/path.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// A ".." with nothing left to cancel stays in a relative path but vanishes at the root.
TEST(Path, CleansByText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/b/../c", "a/c"},
      {"/../a", "/a"},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"./", "."},
      {"/a/b/../../..", "/"},
      {"../../x", "../../x"},
      {"a/b/c/../../d", "a/d"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(CleanPath(input), expected);
  }
}

TEST(Path, JoinsNonEmptyParts) {
  EXPECT_EQ(JoinPath({"/data/download", "c1/2/3"}), "/data/download/c1/2/3");
  EXPECT_EQ(JoinPath({"/data/download", "sub//./file.jpg"}), "/data/download/sub/file.jpg");
  EXPECT_EQ(JoinPath({"/data/download", "../x"}), "/data/x");
  EXPECT_EQ(JoinPath({"/data/download", ""}), "/data/download");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

}  // namespace
}  // namespace platform
