/*
 * Pins the text that ToJson writes and the values and error messages that come back from FromJson,
 * ParseJson and JsonDocument. The records declare their members through Fields(), and writing and
 * reading both go by that list. Reading is tested in two modes: kInterface reports a value of the
 * wrong type, while kService converts loose ones such as numbers held in text. The document tests
 * cover views and nesting depth, and a round trip joins both directions.
 */
#include "platform/data/json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace platform {
namespace {

struct Inner {
  std::string title;
  int32_t count = 0;
  static constexpr auto Fields() {
    // The second argument is the database column, left empty because these records are used only
    // as JSON.
    return std::tuple{Field{"title", "", &Inner::title}, Field{"count", "", &Inner::count}};
  }
};

struct Base {
  std::string id;
  Time created_at;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", "", &Base::id}, Field{"createdAt", "", &Base::created_at}};
  }
};

struct Outer : Base {
  bool done = false;
  int64_t size = 0;
  double ratio = 0;
  // A List differs from a vector when nothing was put in: it is written as null until it is
  // filled, whereas an empty vector gives [].
  List<std::string> tags;
  std::vector<Inner> items;
  std::map<std::string, int32_t> counts;
  std::optional<Inner> extra;
  std::string hidden;  // no JSON member
  static constexpr auto Fields() {
    // The base's fields are joined in front, so id and createdAt come first in the object. The
    // empty JSON name keeps hidden out of the output.
    return std::tuple_cat(
        Base::Fields(),
        std::tuple{Field{"done", "", &Outer::done}, Field{"size", "", &Outer::size},
                   Field{"ratio", "", &Outer::ratio}, Field{"tags", "", &Outer::tags},
                   Field{"items", "", &Outer::items}, Field{"counts", "", &Outer::counts},
                   Field{"extra", "", &Outer::extra}, Field{"", "", &Outer::hidden}});
  }
};

TEST(JsonWriter, WritesStringEscapes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"中文 清理结束", "\"中文 清理结束\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Invalid UTF-8: lone continuation, truncated sequence, overlong form, surrogate, past
      // U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ToJson(c.input), c.expected);
  }
}

TEST(JsonWriter, WritesNumbers) {
  // The minimum is spelled as a subtraction because 9223372036854775808 does not fit int64_t, and
  // the minus sign is applied only after the literal is read.
  EXPECT_EQ(ToJson(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(ToJson(uint64_t{18446744073709551615u}), "18446744073709551615");
  // Exponent form starts at 1e21 and below 1e-6: 1e20 is written with all its digits and 1e-6 as
  // 0.000001. The exponent is not padded, so 1e-7 does not become 1e-07.
  const std::pair<double, std::string> floats[] = {
      {0.0, "0"},
      {1.5, "1.5"},
      {-2.0, "-2"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& [value, expected] : floats) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(ToJson(value), expected);
  }
  EXPECT_EQ(ToJson(std::numeric_limits<double>::quiet_NaN()), "null");

  // A float is written in its own shortest form, not in that of the double it widens to.
  const std::pair<float, std::string> singles[] = {
      {12.3f, "12.3"},
      {0.1f, "0.1"},
      {-3.0f, "-3"},
      {16777217.0f, "16777216"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  // As a double, 12.3f would print as 12.300000190734863, which is what these cases guard against.
  // 16777217 has no float of its own, so the literal is already 16777216 before ToJson sees it.
  for (const auto& [value, expected] : singles) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(ToJson(value), expected);
  }
  EXPECT_EQ(ToJson(std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonWriter, WritesRecordsFlattenedInDeclaredOrder) {
  Outer outer;
  outer.id = "c1";
  // Second 1709964302 is 06:05:02 UTC; the offset of 3600 moves the written clock to
  // 07:05:02+01:00. The 50,000,000 nanoseconds come out as .05, without trailing zeros.
  outer.created_at = Time::FromUnix(1709964302, 50'000'000, 3600);
  outer.done = true;
  outer.size = 7;
  outer.ratio = 0.5;
  outer.items = {{"a", 1}};
  outer.counts = {{"z", 1}, {"a", 2}};
  outer.hidden = "never written";
  EXPECT_EQ(
      ToJson(outer),
      R"({"id":"c1","createdAt":"2024-03-09T07:05:02.05+01:00","done":true,"size":7,"ratio":0.5,)"
      R"("tags":null,"items":[{"title":"a","count":1}],"counts":{"a":2,"z":1},"extra":null})");

  Outer empty;
  empty.tags.emplace();  // filled but empty
  EXPECT_EQ(ToJson(empty),
            R"({"id":"","createdAt":"0001-01-01T00:00:00Z","done":false,"size":0,"ratio":0,)"
            R"("tags":[],"items":[],"counts":{},"extra":null})");
}

TEST(JsonWriter, WritesTimes) {
  // A default Time is the start of year 1, not the Unix epoch. In the last case 9 hours 30 minutes
  // are taken from 06:05:02 UTC, which also moves the date back to 8 March.
  const std::pair<Time, std::string> cases[] = {
      {Time(), R"("0001-01-01T00:00:00Z")"},
      {Time::FromUnix(0), R"("1970-01-01T00:00:00Z")"},
      {Time::FromUnix(1, 123456789), R"("1970-01-01T00:00:01.123456789Z")"},
      {Time::FromUnix(1, 100), R"("1970-01-01T00:00:01.0000001Z")"},
      {Time::FromUnix(1709964302, 0, -(9 * 3600 + 30 * 60)), R"("2024-03-08T20:35:02-09:30")"},
  };
  for (const auto& [time, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(ToJson(time), expected);
  }
}

struct Params {
  std::string name;
  std::string value;
  int64_t page = 0;
  bool flag = false;
  std::vector<std::string> ids;
  static constexpr auto Fields() {
    return std::tuple{Field{"name", "", &Params::name}, Field{"value", "", &Params::value},
                      Field{"page", "", &Params::page}, Field{"flag", "", &Params::flag},
                      Field{"ids", "", &Params::ids}};
  }
};

TEST(JsonInterfaceMode, BindsMembersAndReportsTheFirstMismatch) {
  struct Case {
    std::string input;
    std::string error;  // empty: no error
    std::string name, value;
    int64_t page;
    bool flag;
    size_t ids;
  };
  // Names match in any letter case, and the later of two matches wins, so folded replaces exact.
  // Reading stops at the first mismatch: with value 5, name keeps a but page stays 0 although a
  // valid 3 follows, and ids holds one element. A syntax error leaves even earlier members
  // untouched, as the cut-off text with name a shows; its offset 12 is the end of the input.
  const Case cases[] = {
      {R"({"name":"a","value":"b","page":3,"flag":true,"ids":["x","y"]})", "", "a", "b", 3, true,
       2},
      {R"({"NAME":"a","Value":"b","PaGe":2})", "", "a", "b", 2, false, 0},
      {R"({"name":"exact","Name":"folded"})", "", "folded", "", 0, false, 0},
      {R"({"unknown":{"deep":[1,2]},"name":"a"})", "", "a", "", 0, false, 0},
      {R"({"name":null,"page":null})", "", "", "", 0, false, 0},
      {R"({"name":"a","value":5,"page":3})", "cannot decode number into text member \"value\"", "a",
       "", 0, false, 0},
      {R"({"page":"3"})", "cannot decode string into integer member \"page\"", "", "", 0, false, 0},
      {R"({"page":1.5})", "cannot decode number into integer member \"page\"", "", "", 0, false, 0},
      {R"({"page":99999999999999999999})", "cannot decode number into integer member \"page\"", "",
       "", 0, false, 0},
      {R"({"flag":1})", "cannot decode number into bool member \"flag\"", "", "", 0, false, 0},
      {R"({"ids":["a",1,"c"]})", "cannot decode number into text member \"ids\"", "", "", 0, false,
       1},
      {R"(["not","an","object"])", "cannot decode array into object", "", "", 0, false, 0},
      {R"(not json)", "invalid JSON at offset 2", "", "", 0, false, 0},
      {R"({"name":"a",)", "invalid JSON at offset 12", "", "", 0, false, 0},
      {"", "invalid JSON at offset 0", "", "", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Params params;
    auto result = FromJson(c.input, params, JsonMode::kInterface);
    EXPECT_EQ(result ? "" : result.error().message, c.error);
    EXPECT_EQ(params.name, c.name);
    EXPECT_EQ(params.value, c.value);
    EXPECT_EQ(params.page, c.page);
    EXPECT_EQ(params.flag, c.flag);
    EXPECT_EQ(params.ids.size(), c.ids);
  }
}

struct ServiceRecord {
  std::string text;
  // Starting at -1 tells a number the input left alone from one that null or empty text set to 0.
  int32_t number = -1;
  double real = -1;
  Inner inner;
  std::vector<Inner> list;
  static constexpr auto Fields() {
    return std::tuple{
        Field{"text", "", &ServiceRecord::text}, Field{"number", "", &ServiceRecord::number},
        Field{"real", "", &ServiceRecord::real}, Field{"inner", "", &ServiceRecord::inner},
        Field{"list", "", &ServiceRecord::list}};
  }
};

TEST(JsonServiceMode, AcceptsTheServicesLooseTypes) {
  struct Case {
    std::string input;
    std::string error;
    std::string text;
    int32_t number;
    double real;
  };
  // A number bound to text keeps its spelling, so 12.50 does not become 12.5. Fractions are cut
  // toward zero: 9.99 gives 9 and -9.99 gives -9. An empty array stands for an empty record as
  // well as an empty list. 3000000000 is above the int32_t maximum of 2147483647, so it is refused
  // and number stays -1.
  const Case cases[] = {
      {R"({"text":"t","number":5,"real":2.5})", "", "t", 5, 2.5},
      {R"({"text":12.50,"number":"7","real":"3.25"})", "", "12.50", 7, 3.25},
      {R"({"text":-0.0e1})", "", "-0.0e1", -1, -1},
      {R"({"text":null,"number":null,"real":null})", "", "", 0, 0},
      {R"({"number":"","real":""})", "", "", 0, 0},
      {R"({"number":true,"real":false})", "", "", 1, 0},
      {R"({"number":9.99})", "", "", 9, -1},
      {R"({"number":-9.99})", "", "", -9, -1},
      {R"({"number":"4.5"})", "", "", 4, -1},
      {R"({"text":true})", "not number or string", "", -1, -1},
      {R"({"text":{"a":1}})", "not number or string", "", -1, -1},
      {R"({"text":"kept","number":"abc"})", "invalid number text \"abc\" for member \"number\"",
       "kept", -1, -1},
      {R"({"number":3000000000})", "number 3000000000 out of range for member \"number\"", "", -1,
       -1},
      {R"({"inner":[],"list":[]})", "", "", -1, -1},
      {R"({"Text":"folded"})", "", "folded", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ServiceRecord record;
    auto result = FromJson(c.input, record, JsonMode::kService);
    EXPECT_EQ(result ? "" : result.error().message, c.error);
    EXPECT_EQ(record.text, c.text);
    EXPECT_EQ(record.number, c.number);
    EXPECT_EQ(record.real, c.real);
  }
}

TEST(JsonServiceMode, EmptyArrayStandsForAnEmptyRecord) {
  auto record = ParseJson<ServiceRecord>(R"([])", JsonMode::kService);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->text, "");
  EXPECT_FALSE(ParseJson<ServiceRecord>(R"([])", JsonMode::kInterface));
}

TEST(JsonDocument, ViewsStayValidWhereverTheDocumentMoves) {
  auto parsed = JsonDocument::Parse(R"({"a":[7,"two"],"b":{"c":true}})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The view is taken before the document moves into the vector, and the eight further documents
  // make the vector grow and move its elements again. A view must therefore refer to storage that
  // stays put when its JsonDocument moves.
  const JsonView root = parsed->Root();
  std::vector<JsonDocument> documents;
  documents.push_back(std::move(*parsed));
  for (int i = 0; i < 8; ++i) documents.push_back(std::move(*JsonDocument::Parse("0")));

  std::string seen;
  root.ForEachMember([&](std::string_view name, JsonView value) {
    // size() counts elements for an array and members for an object, giving 2 for a and 1 for b.
    // text() returns the string two without its quotes.
    seen += fmt::format("{}:{}:{};", name, JsonKindName(value.kind()), value.size());
    if (value.kind() == JsonKind::kArray) {
      value.ForEachElement([&](JsonView element) { seen += fmt::format("{},", element.text()); });
    } else {
      value.ForEachMember([&](std::string_view inner, JsonView member) {
        seen += fmt::format("{}={},", inner, JsonKindName(member.kind()));
      });
    }
  });
  EXPECT_EQ(seen, "a:array:2;7,two,b:object:1;c=bool,");
}

TEST(JsonDocument, RefusesNestingDeeperThanTheLimit) {
  const size_t limit = JsonDocument::kMaxDepth;
  // Depth 2 gives [[0]] or {"a":{"a":0}}. The innermost 0 does not count as a level, so exactly
  // kMaxDepth containers still parse and one more is refused.
  auto nested = [](size_t depth, char open, char close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open == '{' ? "{\"a\":" : "[";
    text += "0";
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(JsonDocument::Parse(nested(limit, '[', ']')));
  EXPECT_TRUE(JsonDocument::Parse(nested(limit, '{', '}')));
  for (char open : {'[', '{'}) {
    SCOPED_TRACE(open);
    auto refused = JsonDocument::Parse(nested(limit + 1, open, open == '[' ? ']' : '}'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (Error{ErrorKind::kInvalidInput, "invalid JSON: nested deeper than 512 levels"}));
  }
  // Refused as soon as the limit is passed, also when the text would end far later.
  auto endless = JsonDocument::Parse(std::string(size_t{8} << 20, '['));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message, "invalid JSON: nested deeper than 512 levels");
}

// The views of a temporary document would dangle at the end of the statement.
template <typename D>
concept GivesRoot = requires(D document) {
  // The cast keeps the value category: with const JsonDocument& the call is made on an lvalue,
  // with plain JsonDocument on an rvalue, which Root() must not accept.
  static_cast<D&&>(document).Root();
};
static_assert(GivesRoot<const JsonDocument&>);
static_assert(!GivesRoot<JsonDocument>);

TEST(JsonRoundTrip, ReadsBackWhatItWrites) {
  Outer outer;
  outer.id = "x<&>\xe2\x80\xa8";
  outer.created_at = Time::FromUnix(1709964302, 123456789, -5 * 3600);
  outer.tags = std::vector<std::string>{"a", ""};
  outer.items = {{"t", 2}, {"u", 3}};
  outer.counts = {{"k", 4}};
  outer.extra = Inner{"e", 9};
  outer.ratio = 0.1;
  auto text = ToJson(outer);
  auto back = ParseJson<Outer>(text, JsonMode::kInterface);
  ASSERT_TRUE(back) << back.error().message;
  // Writing the copy again compares every member that has a JSON name in one step. The member
  // hidden is in neither text, so its loss would not show here.
  EXPECT_EQ(ToJson(*back), text);
  EXPECT_EQ(back->created_at, outer.created_at);
}

}  // namespace
}  // namespace platform
