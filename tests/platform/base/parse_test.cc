/*
 * Pins down how text becomes booleans and 64-bit integers, and how rejected text is quoted in
 * error messages. The tests walk tables of inputs: accepted rows compare the parsed value, and
 * rejected rows compare the whole message, so wording and escaping are fixed along with the
 * outcome. ParseInteger picks its base from a prefix and allows underscores, while ParseDecimal
 * reads base ten alone. The last table checks Quote directly.
 */
#include "platform/base/parse.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Takes text that is already quoted and escaped, so each row spells out its expected quoting by
// hand. Calling Quote here would let a mistake in Quote cancel itself out.
std::string Syntax(const std::string& quoted) { return "parsing " + quoted + ": invalid syntax"; }
std::string Range(const std::string& quoted) {
  return "parsing " + quoted + ": value out of range";
}

TEST(ParseBoolTest, AcceptsExactlyTheTwelveWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(word);
    const Result<bool> value = ParseBool(word);
    // ASSERT leaves the test on failure, which matters because the next line dereferences the
    // result and a failed one holds no value.
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_TRUE(*value);
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(word);
    const Result<bool> value = ParseBool(word);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_FALSE(*value);
  }
}

TEST(ParseBoolTest, RejectsEverythingElseQuotingTheText) {
  const struct {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},           {"tRUE", R"("tRUE")"},   {"yes", R"("yes")"},
      {" true", R"(" true")"}, {"true ", R"("true ")"}, {"2", R"("2")"},
      {"FaLsE", R"("FaLsE")"}, {"on", R"("on")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<bool> value = ParseBool(c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message, Syntax(c.quoted));
  }
}

struct IntegerCase {
  const char* text;
  int64_t value;
};

// A leading 0 means octal, so "010" is 1*8+0 = 8 and "0777" is 7*64+7*8+7 = 511. An underscore may
// stand between two digits or right after a prefix, as in "0x_1f". The magnitude of kMin is one
// more than kMax, so building the positive number in int64_t before negating it would overflow on
// the kMin rows.
TEST(ParseIntegerTest, BaseFollowsPrefix) {
  const IntegerCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"7", 7},
      {"+5", 5},
      {"-5", -5},
      {"010", 8},
      {"-010", -8},
      {"0x10", 16},
      {"0X1f", 31},
      {"0xABCdef", 0xabcdef},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"00", 0},
      {"0777", 511},
      {"1_000", 1000},
      {"1_2_3", 123},
      {"0x_1f", 31},
      {"0b_1", 1},
      {"0_7", 7},
      {"-1_0", -10},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0777777777777777777777", kMax},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<int64_t> value = ParseInteger(c.text);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_EQ(*value, c.value);
  }
}

struct RejectedCase {
  const char* text;
  std::string error;
};

// Bad characters or misplaced underscores give a syntax error, while well-formed digits beyond
// int64_t give a range error. 18446744073709551616 is 2^64, which wraps to 0 in unsigned 64-bit
// arithmetic, so a parser that looked just at the final sum would miss the overflow.
TEST(ParseIntegerTest, RejectsMalformedAndOversizedNumbers) {
  const RejectedCase cases[] = {
      {"", Syntax(R"("")")},
      {"-", Syntax(R"("-")")},
      {"+", Syntax(R"("+")")},
      {"+-5", Syntax(R"("+-5")")},
      {" 5", Syntax(R"(" 5")")},
      {"5 ", Syntax(R"("5 ")")},
      {"abc", Syntax(R"("abc")")},
      {"12a", Syntax(R"("12a")")},
      {"0x", Syntax(R"("0x")")},
      {"0b", Syntax(R"("0b")")},
      {"0o", Syntax(R"("0o")")},
      {"0x_", Syntax(R"("0x_")")},
      {"0xg", Syntax(R"("0xg")")},
      {"08", Syntax(R"("08")")},
      {"0o8", Syntax(R"("0o8")")},
      {"0b2", Syntax(R"("0b2")")},
      {"1__0", Syntax(R"("1__0")")},
      {"_1", Syntax(R"("_1")")},
      {"-_1", Syntax(R"("-_1")")},
      {"1_", Syntax(R"("1_")")},
      {"0x1f_", Syntax(R"("0x1f_")")},
      {"0x__1", Syntax(R"("0x__1")")},
      {"0_", Syntax(R"("0_")")},
      {"1.5", Syntax(R"("1.5")")},
      {"١", Syntax(R"("١")")},
      {"9223372036854775808", Range(R"("9223372036854775808")")},
      {"-9223372036854775809", Range(R"("-9223372036854775809")")},
      {"0x8000000000000000", Range(R"("0x8000000000000000")")},
      {"18446744073709551616", Range(R"("18446744073709551616")")},
      {"99999999999999999999999999", Range(R"("99999999999999999999999999")")},
      // However long, a malformed text is a syntax error, not an overflow.
      {"99999999999999999999999999x", Syntax(R"("99999999999999999999999999x")")},
  };
  for (const RejectedCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<int64_t> value = ParseInteger(c.text);
    // The streamed value is evaluated only when the assertion fails, which here means a value
    // exists, so the dereference is valid.
    ASSERT_FALSE(value.has_value()) << *value;
    EXPECT_EQ(value.error().message, c.error);
  }
}

// A leading zero has no meaning here: "010" is 10, where ParseInteger gives 8.
TEST(ParseDecimalTest, AcceptsSignedDecimalDigits) {
  const IntegerCase cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"010", 10},
      {"4", 4},
      {"1709964302050", 1709964302050},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<int64_t> value = ParseDecimal(c.text);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_EQ(*value, c.value);
  }
}

TEST(ParseDecimalTest, RejectsPrefixesUnderscoresAndOverflow) {
  const RejectedCase cases[] = {
      {"", Syntax(R"("")")},
      {"-", Syntax(R"("-")")},
      {"0x10", Syntax(R"("0x10")")},
      {"1_000", Syntax(R"("1_000")")},
      {" 5", Syntax(R"(" 5")")},
      {"5\n", Syntax(R"("5\n")")},
      {"four", Syntax(R"("four")")},
      {"١", Syntax(R"("١")")},
      {"9223372036854775808", Range(R"("9223372036854775808")")},
      {"-9223372036854775809", Range(R"("-9223372036854775809")")},
  };
  for (const RejectedCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<int64_t> value = ParseDecimal(c.text);
    ASSERT_FALSE(value.has_value()) << *value;
    EXPECT_EQ(value.error().message, c.error);
  }
}

TEST(QuoteTest, EscapesWhatWouldBreakTheMessage) {
  const struct {
    // Needs std::string, since a const char* would end at the NUL in the 7-byte row and drop the
    // rest.
    std::string text;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x1b[0m\x7f", R"("\u001b[0m\u007f")"},
      {"漫画 ١", R"("漫画 ١")"},
      {"\xff", R"("\xff")"},
      // A cut-off sequence, an overlong "/" and a UTF-16 surrogate are not UTF-8.
      {"\xe6\xbc", R"("\xe6\xbc")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(Quote(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace platform
