/*
 * Checks how XmlEscaped treats text and attribute values, and how XmlWriter lays out a document
 * built from Open and Element calls. Finish closes the elements still open, here both List and
 * Root, and returns the text. The last test has xmllint parse such a document and compares what it
 * reads.
 */
#include "platform/data/xml_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/archive_tools.h"

namespace platform {
namespace {

using namespace std::string_literals;
using tovaki::testing::RunTool;
using tovaki::testing::TempFolder;

TEST(XmlEscaped, EscapesMarkupAndDropsWhatXmlForbids) {
  struct Case {
    std::string text;
    std::string as_text;
    std::string as_attribute;
  };
  // A parser turns a raw tab or line feed in an attribute into a space, so both are escaped there
  // but not in text. A raw carriage return would be read as a line feed, so it is escaped in both.
  // The s suffix keeps the text after the NUL, and the underscore stops \x1f from taking the c as
  // another hex digit.
  const Case cases[] = {
      {"a < b & c > d", "a &lt; b &amp; c &gt; d", "a &lt; b &amp; c &gt; d"},
      {R"(say "it's")", R"(say "it's")", "say &quot;it&apos;s&quot;"},
      {"]]>", "]]&gt;", "]]&gt;"},
      {"line\nnext\ttab\r", "line\nnext\ttab&#13;", "line&#10;next&#9;tab&#13;"},
      {"a\0b\x01\x08\x0b\x0c\x1f_c"s, "ab_c", "ab_c"},
      {"标题 😀", "标题 😀", "标题 😀"},
      {"\xef\xbf\xbe\xef\xbf\xbf|\xef\xbf\xbd", "|\xef\xbf\xbd", "|\xef\xbf\xbd"},  // U+FFFE U+FFFF
      {"\xc2\x85", "\xc2\x85", "\xc2\x85"},                      // C1 controls are XML characters
      {"bad\xff\xc3(\xed\xa0\x80 end", "bad( end", "bad( end"},  // not UTF-8, a surrogate
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(XmlEscaped(c.text), c.as_text);
    EXPECT_EQ(XmlEscaped(c.text, XmlContext::kAttribute), c.as_attribute);
  }
}

TEST(XmlWriter, LaysOutNestedElements) {
  XmlWriter writer;
  writer.Open("Root", {{"xmlns:x", "urn:x"}});
  writer.Element("Title", "A & B");
  writer.Open("List");
  writer.Element("Item", "", {{"n", "0"}, {"kind", "<first>"}});
  writer.Element("Item", "", std::vector<XmlAttribute>{{"n", "1"}});
  EXPECT_EQ(writer.Finish(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Root xmlns:x=\"urn:x\">\n"
            "  <Title>A &amp; B</Title>\n"
            "  <List>\n"
            "    <Item n=\"0\" kind=\"&lt;first&gt;\"/>\n"
            "    <Item n=\"1\"/>\n"
            "  </List>\n"
            "</Root>\n");
}

// A real parser reads every text and value back as it was, less what XML forbids.
TEST(XmlWriter, ReadsBackThroughLibxml2) {
  const std::string tricky = "<&> \"q\" 'a' 标题😀\ttab\nline\r\x01";
  // Only the trailing \x01 is missing, since XML 1.0 cannot hold it even as a character reference.
  const std::string expected = "<&> \"q\" 'a' 标题😀\ttab\nline\r";
  XmlWriter writer;
  writer.Open("r");
  writer.Element("t", tricky, {{"v", tricky}});
  TempFolder folder;
  const std::string path = folder.Join("doc.xml");
  tovaki::testing::WriteFileBytes(path, [&] {
    std::string document = writer.Finish();
    return std::vector<uint8_t>(document.begin(), document.end());
  }());
  for (std::string query : {"string(/r/t)", "string(/r/t/@v)"}) {
    SCOPED_TRACE(query);
    // string() yields the decoded value, so xmllint itself undoes the escaping that is being
    // tested.
    auto run = RunTool({"xmllint", "--noout", "--xpath", query, path});
    ASSERT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(run.output, expected + "\n");  // xmllint ends the value with a line feed
  }
}

}  // namespace
}  // namespace platform
