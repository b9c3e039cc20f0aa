// Reading HTML pages: parsing as a browser does and finding elements by tag and class.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace platform::html {

class Document;

// One element of a parsed Document; valid as long as that Document lives, wherever it is moved
// (the tree stays where it was parsed).
class Element {
 public:
  // The lower-case tag name ("a", "div", or an unknown tag's own name lower-cased).
  std::string TagName() const;
  // The value of attribute `name` (compared in lower case, as HTML attribute names are), with
  // character references decoded; nullopt when the element has none.
  std::optional<std::string_view> Attribute(std::string_view name) const;
  // Whether the `class` attribute holds `token` as one of its white-space separated tokens
  // (compared exactly).
  bool HasClass(std::string_view token) const;

 private:
  friend class Document;
  explicit Element(const void* node) : node_(node) {}
  const void* node_;
};

// A parsed HTML page. Parsing follows the HTML5 rules, so any text gives a tree: stray, unclosed
// and misnested tags are repaired as a browser would repair them. Move-only; immutable after
// parsing, so several threads may read one document.
class Document {
 public:
  static constexpr size_t kMaxPageSize = 16 * 1024 * 1024;
  static constexpr size_t kMaxNesting = 1024;

  // Parses `text` (UTF-8; invalid bytes read as U+FFFD). Fails with "html: page too large" for
  // texts over kMaxPageSize, "html: page nested more than 1024 levels deep" when its tags open
  // more than kMaxNesting elements inside each other (browsers' own pages stay far below), and
  // "html: cannot parse" when the parser gives no tree.
  static Result<Document> Parse(std::string_view text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // Every element with tag name `tag` (lower case; empty matches any) whose class list holds
  // `class_token` (empty matches any), in document order; the CSS selector "tag.class_token".
  // Not offered on a temporary document, whose elements would outlive it.
  std::vector<Element> ElementsByTagAndClass(std::string_view tag,
                                             std::string_view class_token) const&;
  std::vector<Element> ElementsByTagAndClass(std::string_view tag,
                                             std::string_view class_token) const&& = delete;

 private:
  struct Tree;
  explicit Document(std::unique_ptr<Tree> tree);
  std::unique_ptr<Tree> tree_;
};

}  // namespace platform::html
