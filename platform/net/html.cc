#include "platform/net/html.h"

#include <gumbo.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "platform/base/ascii.h"

namespace platform::html {
namespace {

const GumboNode* NodeOf(const void* node) { return static_cast<const GumboNode*>(node); }

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool IsElement(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Every block the parser holds, linked so that a tree is freed in one flat walk: the parser's
// own release recurses once per nesting level, which a page of a few hundred thousand unclosed
// tags turns into a stack overflow.
class Allocations {
 public:
  Allocations() = default;
  Allocations(const Allocations&) = delete;
  Allocations& operator=(const Allocations&) = delete;
  ~Allocations() {
    while (head_.next != &head_) Release(head_.next);
  }

  static void* Allocate(void* self, size_t size) {
    auto* list = static_cast<Allocations*>(self);
    auto* link = static_cast<Link*>(std::malloc(sizeof(Link) + size));
    if (link == nullptr) return nullptr;
    link->prev = &list->head_;
    link->next = list->head_.next;
    list->head_.next->prev = link;
    list->head_.next = link;
    return link + 1;
  }

  static void Deallocate(void*, void* pointer) {
    if (pointer != nullptr) Release(static_cast<Link*>(pointer) - 1);
  }

 private:
  // Sixteen bytes, so the block after it keeps malloc's alignment.
  struct alignas(16) Link {
    Link* prev;
    Link* next;
  };

  static void Release(Link* link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
    std::free(link);
  }

  Link head_{&head_, &head_};
};

// Elements that never hold a level open: void elements, elements whose end tag may be left out
// (a sibling closes them), and self-closing tags.
bool NeverNests(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "area",  "base", "basefont", "bgsound", "br",    "col",   "embed",    "frame",
      "hr",    "img",  "input",    "keygen",  "link",  "meta",  "param",    "source",
      "track", "wbr",  "p",        "li",      "dt",    "dd",    "option",   "optgroup",
      "tr",    "td",   "th",       "thead",   "tbody", "tfoot", "colgroup", "caption",
      "rb",    "rt",   "rp",       "rtc",     "html",  "head",  "body"};
  for (std::string_view known : kNames) {
    if (name == known) return true;
  }
  return false;
}

// Elements whose content is text up to their own end tag, whatever it looks like.
bool HoldsRawText(std::string_view name) {
  return name == "script" || name == "style" || name == "textarea" || name == "title" ||
         name == "xmp" || name == "iframe" || name == "noembed" || name == "noframes";
}

// Where the end tag of `name` (lower case) begins from `from` on, in any letter case.
size_t FindEndTag(std::string_view text, size_t from, std::string_view name) {
  for (size_t at = text.find("</", from); at != std::string_view::npos;
       at = text.find("</", at + 2)) {
    if (EqualsIgnoringAsciiCase(text.substr(at + 2, name.size()), name)) return at;
  }
  return std::string_view::npos;
}

// Whether the elements of `text` may nest more than `limit` levels deep, judged from its tags
// alone: each start tag of an element that nests opens a level, each end tag closes one. The
// parser's own repairs only ever close elements earlier, so the judgement errs on the deep side.
bool NestsDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    if (text.substr(at).starts_with("<!--")) {
      size_t end = text.find("-->", at + 4);
      if (end == std::string_view::npos) return false;
      at = end + 3;
      continue;
    }
    const bool end_tag = at + 1 < text.size() && text[at + 1] == '/';
    const size_t name_start = at + 1 + (end_tag ? 1 : 0);
    if (name_start >= text.size() || !IsAsciiLetter(text[name_start])) {
      ++at;
      continue;
    }
    size_t name_end = name_start;
    while (name_end < text.size() && (IsAsciiAlphanumeric(text[name_end]) ||
                                      text[name_end] == '-' || text[name_end] == ':')) {
      ++name_end;
    }
    const std::string name = AsciiLowered(text.substr(name_start, name_end - name_start));
    const size_t tag_end = text.find('>', name_end);
    if (tag_end == std::string_view::npos) return false;
    at = tag_end + 1;
    if (end_tag) {
      if (!NeverNests(name) && depth > 0) --depth;
    } else if (HoldsRawText(name)) {
      at = FindEndTag(text, at, name);
      if (at == std::string_view::npos) return false;
    } else if (text[tag_end - 1] != '/' && !NeverNests(name) && ++depth > limit) {
      return true;
    }
  }
  return false;
}

}  // namespace

struct Document::Tree {
  // The parser's tree points into the text it parsed, so the text lives beside it.
  std::string text;
  Allocations allocations;
  GumboOutput* output = nullptr;
};

std::string Element::TagName() const {
  const GumboElement& element = NodeOf(node_)->v.element;
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece name = element.original_tag;
  gumbo_tag_from_original_text(&name);
  return AsciiLowered(std::string_view(name.data, name.length));
}

std::optional<std::string_view> Element::Attribute(std::string_view name) const {
  const GumboVector& attributes = NodeOf(node_)->v.element.attributes;
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
    // The parser lower-cases attribute names.
    if (EqualsIgnoringAsciiCase(name, attribute->name)) return std::string_view(attribute->value);
  }
  return std::nullopt;
}

bool Element::HasClass(std::string_view token) const {
  auto classes = Attribute("class");
  if (!classes || token.empty()) return false;
  std::string_view rest = *classes;
  while (!rest.empty()) {
    size_t start = 0;
    while (start < rest.size() && IsHtmlSpace(rest[start])) ++start;
    size_t end = start;
    while (end < rest.size() && !IsHtmlSpace(rest[end])) ++end;
    if (end > start && rest.substr(start, end - start) == token) return true;
    rest.remove_prefix(end);
  }
  return false;
}

Result<Document> Document::Parse(std::string_view text) {
  // The parser takes time that grows with the square of the nesting depth, so a page beyond
  // reason is refused before it starts.
  if (text.size() > kMaxPageSize) return Fail(ErrorKind::kInvalidInput, "html: page too large");
  if (NestsDeeperThan(text, kMaxNesting)) {
    return Fail(MakeError(ErrorKind::kInvalidInput, "html: page nested more than {} levels deep",
                          kMaxNesting));
  }
  auto tree = std::make_unique<Tree>();
  tree->text.assign(text);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Allocations::Allocate;
  options.deallocator = &Allocations::Deallocate;
  options.userdata = &tree->allocations;
  // The parse errors are never read; recording them would only cost memory on broken pages.
  options.max_errors = 0;
  tree->output = gumbo_parse_with_options(&options, tree->text.data(), tree->text.size());
  if (tree->output == nullptr || tree->output->document == nullptr) {
    return Fail(ErrorKind::kInvalidInput, "html: cannot parse");
  }
  return Document(std::move(tree));
}

Document::Document(std::unique_ptr<Tree> tree) : tree_(std::move(tree)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::vector<Element> Document::ElementsByTagAndClass(std::string_view tag,
                                                     std::string_view class_token) const& {
  std::vector<Element> found;
  // Depth-first in document order without recursion: a broken page may nest without bound.
  std::vector<const GumboNode*> pending{tree_->output->document};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children = &node->v.document.children;
    } else if (IsElement(node)) {
      Element element(node);
      if ((tag.empty() || element.TagName() == tag) &&
          (class_token.empty() || element.HasClass(class_token))) {
        found.push_back(element);
      }
      children = &node->v.element.children;
    }
    if (children == nullptr) continue;
    for (unsigned i = children->length; i > 0; --i) {
      pending.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
  }
  return found;
}

}  // namespace platform::html
