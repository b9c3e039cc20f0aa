/*
 * Turns text into escaped XML and builds indented documents from it. AppendXmlEscaped decodes one
 * code point at a time, drops what XML forbids and writes either a reference or the original
 * bytes. XmlWriter appends to one string, and its stack of open element names supplies both the
 * end tags and the indentation depth.
 */
#include "platform/data/xml_text.h"

#include <cstdint>

#include "platform/base/utf8.h"

namespace platform {
namespace {

// XML 1.0's Char production, for the code points a valid UTF-8 sequence can hold (surrogates
// never decode).
bool IsXmlChar(uint32_t code_point) {
  if (code_point < 0x20) return code_point == 0x9 || code_point == 0xA || code_point == 0xD;
  return code_point != 0xFFFE && code_point != 0xFFFF;
}

// The reference that stands for `code_point` in `context`, or empty text when it stands for
// itself.
std::string_view Reference(uint32_t code_point, XmlContext context) {
  const bool attribute = context == XmlContext::kAttribute;
  switch (code_point) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\r':
      return "&#13;";
    case '"':
      return attribute ? "&quot;" : "";
    case '\'':
      return attribute ? "&apos;" : "";
    case '\t':
      return attribute ? "&#9;" : "";
    case '\n':
      return attribute ? "&#10;" : "";
    default:
      return "";
  }
}

}  // namespace

void AppendXmlEscaped(std::string& out, std::string_view text, XmlContext context) {
  while (!text.empty()) {
    uint32_t code_point = 0;
    size_t length = Utf8SequenceLength(text, &code_point);
    // An invalid sequence costs one byte, after which decoding tries again at the next: the bytes
    // 61 FF 62 come out as "ab".
    if (length == 0) {
      text.remove_prefix(1);
      continue;
    }
    if (IsXmlChar(code_point)) {
      std::string_view reference = Reference(code_point, context);
      out.append(reference.empty() ? text.substr(0, length) : reference);
    }
    text.remove_prefix(length);
  }
}

std::string XmlEscaped(std::string_view text, XmlContext context) {
  std::string out;
  AppendXmlEscaped(out, text, context);
  return out;
}

XmlWriter::XmlWriter() { out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"; }

// With two elements open, the next line starts with four blanks.
void XmlWriter::Indent() { out_.append(2 * open_.size(), ' '); }

// Leaves the tag without its closing bracket, because the caller decides between ">" and "/>".
void XmlWriter::StartTag(std::string_view name, const XmlAttribute* attributes, size_t count) {
  Indent();
  out_ += '<';
  out_ += name;
  for (size_t i = 0; i < count; ++i) {
    out_ += ' ';
    out_ += attributes[i].name;
    out_ += "=\"";
    AppendXmlEscaped(out_, attributes[i].value, XmlContext::kAttribute);
    out_ += '"';
  }
}

void XmlWriter::Open(std::string_view name, std::initializer_list<XmlAttribute> attributes) {
  StartTag(name, attributes.begin(), attributes.size());
  out_ += ">\n";
  // Pushed only after the start tag is written, so the tag is indented at its parent's depth.
  open_.emplace_back(name);
}

void XmlWriter::Close() {
  if (open_.empty()) return;
  std::string name = std::move(open_.back());
  // Popped before Indent, so the end tag lines up with its start tag.
  open_.pop_back();
  Indent();
  out_ += "</";
  out_ += name;
  out_ += ">\n";
}

void XmlWriter::Element(std::string_view name, std::string_view text,
                        std::initializer_list<XmlAttribute> attributes) {
  Element(name, text, std::vector<XmlAttribute>(attributes));
}

void XmlWriter::Element(std::string_view name, std::string_view text,
                        const std::vector<XmlAttribute>& attributes) {
  StartTag(name, attributes.data(), attributes.size());
  // Tests the text as given: text made only of forbidden characters still yields a start and an
  // end tag with nothing between.
  if (text.empty()) {
    out_ += "/>\n";
    return;
  }
  out_ += '>';
  // The text stays on the tag's line because added line breaks or blanks would become part of the
  // content.
  AppendXmlEscaped(out_, text);
  out_ += "</";
  out_ += name;
  out_ += ">\n";
}

std::string XmlWriter::Finish() {
  while (!open_.empty()) Close();
  // A moved-from string has an unspecified value, hence the explicit clear.
  std::string document = std::move(out_);
  out_.clear();
  return document;
}

}  // namespace platform
