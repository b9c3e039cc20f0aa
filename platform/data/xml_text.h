// Writing XML 1.0 text: the escaping of character data and attribute values, and a small writer
// of elements into a UTF-8 document.
//
// Our own, because the documents this system writes (comic metadata, catalogue feeds) are a few
// elements of known names with escaped text: nothing a packaged XML library adds (parsing, a
// tree, validation) is needed for that, and none writes a text member by member more simply.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where escaped text goes: character data between tags, or an attribute value in double quotes.
enum class XmlContext { kText, kAttribute };

// Appends `text` to `out` so that an XML 1.0 parser reads it back exactly: "&", "<", ">" become
// entity references everywhere, '"' and "'" too in attribute values, a carriage return a
// character reference (parsers would turn it into a line feed) and, in attribute values, tabs and
// line feeds as well (parsers would turn them into blanks). What XML 1.0 forbids is dropped: the
// control characters other than tab, line feed and carriage return, U+FFFE and U+FFFF, and every
// byte that does not start a valid UTF-8 sequence. Thread-safe.
void AppendXmlEscaped(std::string& out, std::string_view text,
                      XmlContext context = XmlContext::kText);

// AppendXmlEscaped into a new string.
std::string XmlEscaped(std::string_view text, XmlContext context = XmlContext::kText);

// One attribute of an element; the value is escaped on writing.
struct XmlAttribute {
  std::string_view name;
  std::string_view value;
};

// Builds one XML document in memory, opening with the declaration
// <?xml version="1.0" encoding="UTF-8"?> and laying each element on a line of its own, indented
// two blanks per level. Element and attribute names are the caller's constants and are written
// as given; every text and value is escaped. Not thread-safe.
class XmlWriter {
 public:
  XmlWriter();

  // Writes the start tag of `name` and makes it the innermost open element.
  void Open(std::string_view name, std::initializer_list<XmlAttribute> attributes = {});
  // Writes the end tag of the innermost open element; does nothing when none is open.
  void Close();

  // Writes <name attributes>text</name>, or <name attributes/> when `text` is empty.
  void Element(std::string_view name, std::string_view text,
               std::initializer_list<XmlAttribute> attributes = {});
  // The same with the attributes given as a list built at run time.
  void Element(std::string_view name, std::string_view text,
               const std::vector<XmlAttribute>& attributes);

  // Closes every element still open and returns the document, ending with a line feed. Called
  // once: the writer is spent afterwards.
  std::string Finish();

 private:
  void StartTag(std::string_view name, const XmlAttribute* attributes, size_t count);
  void Indent();

  std::string out_;
  std::vector<std::string> open_;
};

}  // namespace platform
