/*
 * Compares IndentedJson with expected texts: valid objects and arrays come back with two spaces
 * per level, while scalars, malformed text and bytes that are not UTF-8 give nullopt.
 */
#include "platform/data/json_indent.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(IndentedJson, LaysOutObjectsAndArraysAndLeavesEverythingElse) {
  struct Case {
    std::string text;
    std::optional<std::string> indented;
  };
  // Numbers are written anew instead of copied, so 1e2 becomes 100.0; empty containers stay on one
  // line.
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,{"c":"标题"}],"e":{}})",
       "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    {\n      \"c\": \"标题\"\n    }\n  "
       "],\n"
       "  \"e\": {}\n}"},
      {" [ 0.1 , -2, 1e2 ] ", "[\n  0.1,\n  -2,\n  100.0\n]"},
      {"[]", "[]"},
      {"\"text\"", std::nullopt},
      {"12", std::nullopt},
      {"true", std::nullopt},
      {"", std::nullopt},
      {"fallback", std::nullopt},
      {R"({"a":1} trailing)", std::nullopt},
      {"[\"\xff\"]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IndentedJson(c.text), c.indented);
  }
}

}  // namespace
}  // namespace platform
