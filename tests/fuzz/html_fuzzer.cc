// The HTML reader: any text parses or fails with one of its stated errors, and every element
// found answers its tag, attributes and classes.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/html.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = platform::html::Document::Parse(text);
  if (!document) {
    const std::string& message = document.error().message;
    FUZZ_CHECK(message == "html: page too large" ||
               message == "html: page nested more than 1024 levels deep" ||
               message == "html: cannot parse");
    return 0;
  }
  for (std::string_view tag : {"a", "div", "img", "span"}) {
    for (const platform::html::Element& element : document->ElementsByTagAndClass(tag, "")) {
      FUZZ_CHECK(element.TagName() == tag);
      (void)element.Attribute("href");
      (void)element.HasClass("x");
    }
  }
  return 0;
}
