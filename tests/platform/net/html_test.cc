/*
 * Checks the HTML parser and its lookup by tag and class. Most tests parse a literal page, query
 * the document and compare the ids or attributes of the elements found. Malformed markup has to
 * give a tree anyway, whereas pages that are too deep or too large are refused with an error. The
 * last tests cover lifetime: elements stay usable while their document is moved, and a temporary
 * document cannot be queried at all.
 */
#include "platform/net/html.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform::html {
namespace {

// The `id` attribute of every element matching tag and class, in the order found.
std::vector<std::string> Ids(std::string_view page, std::string_view tag,
                             std::string_view class_token) {
  auto document = Document::Parse(page);
  // An EXPECT, because ASSERT macros return nothing and cannot be used in a function with a
  // result. The early return below then keeps the failed document from being dereferenced.
  EXPECT_TRUE(document) << document.error().message;
  std::vector<std::string> ids;
  if (!document) return ids;
  for (const auto& element : document->ElementsByTagAndClass(tag, class_token)) {
    // An element without an id is listed as "-", so an unexpected match still shows.
    ids.emplace_back(element.Attribute("id").value_or("-"));
  }
  return ids;
}

using IdList = std::vector<std::string>;

TEST(HtmlTest, MatchesTagAndClassTokenInDocumentOrder) {
  constexpr std::string_view kPage = R"(<!DOCTYPE html><html><body>
    <a id=1 class="btn">x</a>
    <div id=2 class="btn"><a id=3 class=" other
btn	last "><a id=4 class="btn-wide"></a></a></div>
    <A ID=5 Class=btn>capitals</A>
    <a id=6 class="BTN">other case</a>
    <a id=7>no class</a>
    <template><a id=8 class=btn></a></template>
    <svg><a id=9 class=btn></a></svg>
  </body></html>)";
  struct Case {
    std::string tag;
    std::string class_token;
    IdList ids;
  };
  // An empty tag or class matches anything, even id 7, which has no class attribute. Tag names
  // ignore case, so "a" finds `<A ID=5>`, but class tokens do not: "BTN" finds only id 6. Tokens
  // are whole words split at spaces, tabs and line breaks, so "bt" finds nothing. Links inside
  // template and svg are found as well.
  const std::vector<Case> cases = {
      {"a", "btn", {"1", "3", "5", "8", "9"}},
      {"", "btn", {"1", "2", "3", "5", "8", "9"}},
      {"div", "btn", {"2"}},
      {"a", "last", {"3"}},
      {"a", "btn-wide", {"4"}},
      {"a", "BTN", {"6"}},
      {"a", "", {"1", "3", "4", "5", "6", "7", "8", "9"}},
      {"a", "bt", {}},
      {"span", "btn", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + "." + c.class_token);
    EXPECT_EQ(Ids(kPage, c.tag, c.class_token), c.ids);
  }
}

TEST(HtmlTest, AttributesAreDecodedAndNamedWithoutCase) {
  auto document = Document::Parse(
      R"(<a HREF="/get?a=1&amp;b=&lt;2&gt;&#x4e2d;" data-x='' title=plain>t</a><custom-tag x=1>)");
  ASSERT_TRUE(document);
  auto links = document->ElementsByTagAndClass("a", "");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].TagName(), "a");
  EXPECT_EQ(links[0].Attribute("href"), "/get?a=1&b=<2>中");
  EXPECT_EQ(links[0].Attribute("Href"), "/get?a=1&b=<2>中");
  // An empty value is still present; only an absent attribute gives nullopt.
  EXPECT_EQ(links[0].Attribute("data-x"), "");
  EXPECT_EQ(links[0].Attribute("title"), "plain");
  EXPECT_EQ(links[0].Attribute("missing"), std::nullopt);
  // The tag is never closed, yet its element is in the tree.
  auto custom = document->ElementsByTagAndClass("custom-tag", "");
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].TagName(), "custom-tag");
}

TEST(HtmlTest, AnyTextGivesATree) {
  using namespace std::string_literals;
  // The s suffix on the page with a zero byte keeps its full length; a plain literal would be cut
  // there when converted to std::string.
  const std::vector<std::string> pages = {
      "",
      "plain text",
      "<<<>>><a class=btn id=1",
      "<a class=btn id=1>",
      "<a class=btn id=1>\0\xff\xfe</a>"s,
      "</a></a><a class=btn id=1></b></table></html><html>",
      "<a class=btn id=1 href='never closed",
      "<table><a class=btn id=1><tr><td>foster parented</table>",
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    auto document = Document::Parse(page);
    ASSERT_TRUE(document) << document.error().message;
    (void)document->ElementsByTagAndClass("a", "btn");
  }
  EXPECT_EQ(Ids("<a class=btn id=1>", "a", "btn"), IdList{"1"});
  // The open quote swallows the rest of the page, so the tag never ends and gives no element.
  EXPECT_EQ(Ids("<a class=btn id=1 href='never closed", "a", "btn"), IdList{});
  // A link is not allowed directly inside a table, but it is moved rather than lost.
  EXPECT_EQ(Ids("<table><a class=btn id=1><tr><td>x</table>", "a", "btn"), IdList{"1"});
}

std::string Repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// The parser's time grows with the square of the depth, so deep pages are refused before it runs;
// tags that never hold a level open do not count.
TEST(HtmlTest, PagesNestedPastTheLimitAreRefusedBeforeParsing) {
  // Placed after the repeated markup, so finding it shows that the whole page was parsed.
  const std::string link = "<a class=btn id=deep>";
  const std::string refused = "html: page nested more than 1024 levels deep";
  struct Case {
    std::string name;
    std::string page;
    std::string error;  // empty: the link is found
  };
  // The link counts as a level: 1023 divs and the link make 1024, which passes, and one more div
  // makes 1025. "closed again" has 10,000 start tags but is never more than two levels deep before
  // the link.
  const Case cases[] = {
      {"at the limit", Repeated("<div>", 1023) + link, ""},
      {"one past it", Repeated("<div>", 1024) + link, refused},
      {"tables", Repeated("<table><tr><td>", 100'000) + link, refused},
      {"closed again", Repeated("<div><b>x</b></div>", 5000) + link, ""},
      {"void and optional end tags", Repeated("<p><li><br><img src=x><td><option>", 5000) + link,
       ""},
      {"self-closing", Repeated("<span/>", 5000) + link, ""},
      {"inside a comment", "<!--" + Repeated("<div>", 5000) + "-->" + link, ""},
      {"inside a script", "<script>" + Repeated("if (a<b) <div>", 5000) + "</SCRIPT>" + link, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = Document::Parse(c.page);
    if (!c.error.empty()) {
      ASSERT_FALSE(document);
      EXPECT_EQ(document.error().message, c.error);
      EXPECT_EQ(document.error().kind, ErrorKind::kInvalidInput);
      // The result holds an error here, so the lookup below must not dereference it.
      continue;
    }
    ASSERT_TRUE(document) << document.error().message;
    EXPECT_EQ(document->ElementsByTagAndClass("a", "btn").size(), 1u);
  }
  // Spaces open no elements, so only the size limit can refuse this page.
  auto large = Document::Parse(std::string(Document::kMaxPageSize + 1, ' '));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "html: page too large");
}

TEST(HtmlTest, DocumentsMoveWithTheirElements) {
  auto parsed = Document::Parse("<p class=x id=1>");
  ASSERT_TRUE(parsed);
  Document moved = std::move(*parsed);
  auto found = moved.ElementsByTagAndClass("p", "x");
  std::vector<Document> documents;
  documents.push_back(std::move(moved));
  // No capacity is reserved, so the vector reallocates as it grows and the first document changes
  // address again. The elements in `found` must therefore not depend on where the Document object
  // itself lies.
  for (int i = 0; i < 8; ++i) documents.push_back(std::move(*Document::Parse("<p>")));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].TagName(), "p");
  EXPECT_EQ(found[0].Attribute("id"), "1");
}

// The elements of a temporary document would dangle at the end of the statement.
template <typename D>
concept FindsElements = requires(D document) {
  // A named parameter is an lvalue, so the cast restores the category given by D: an rvalue for
  // Document, an lvalue for const Document&.
  static_cast<D&&>(document).ElementsByTagAndClass("p", "x");
};
static_assert(FindsElements<const Document&>);
// The build breaks here if the lookup ever becomes callable on a temporary.
static_assert(!FindsElements<Document>);

}  // namespace
}  // namespace platform::html
