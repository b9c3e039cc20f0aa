/*
 * Checks the codec against exact bytes: values, method calls and envelopes are encoded, compared
 * with hand-written bytes and decoded again. One table of encodings serves both the round trip and
 * the check that cut or extended messages are refused. Malformed input is matched against the full
 * error text with its offset, so a changed wording in the codec has to be carried over to these
 * tables. The last two tests draw nested values from a seeded generator, first to round-trip them
 * in each wrapper and then to feed damaged messages to the decoders.
 */
#include "platform/host/standard_codec.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace platform {

// Lets GoogleTest print values in failure messages.
void PrintTo(const Value& value, std::ostream* out) { *out << DebugString(value); }

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits and a space per byte, so that a failed comparison shows where the bytes differ.
std::string Hex(const Bytes& bytes) {
  std::string out;
  for (uint8_t byte : bytes) out += fmt::format("{:02x} ", byte);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Copies the value as it lies in memory, so the expected bytes built with it are right only on a
// little-endian machine.
template <typename T>
Bytes LittleEndian(T value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

Bytes Zeros(size_t count) { return Bytes(count, 0); }

Bytes TextBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A value and its one exact encoding, checked in both directions.
struct EncodingCase {
  std::string name;
  Value value;
  Bytes bytes;
};

std::vector<EncodingCase> EncodingCases() {
  // These lengths sit on the borders between the size forms. Up to 253 a size is one byte; from
  // 254 to 65535 it is the byte 254 and 16 bits; from 65536 on it is the byte 255 and 32 bits.
  std::string long_254(254, 'x');
  std::string long_65535(65535, 'y');
  std::string long_65536(65536, 'z');
  // A float64 and the elements of the wider number lists are aligned from the start of the
  // message, so their padding depends on everything before them. Right after its own tag a float64
  // would sit at offset 1 and needs 7 zeros; inside a one-element list it would sit at offset 3
  // and needs 5. Single int32 and int64 values get no padding.
  std::vector<EncodingCase> cases = {
      {"null", Value(), {0}},
      {"true", Value(true), {1}},
      {"false", Value(false), {2}},
      {"int32", Value(int32_t{-2}), {3, 0xfe, 0xff, 0xff, 0xff}},
      {"int64", Value(int64_t{0x0102030405060708}), {4, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"small int64 keeps its width", Value(int64_t{1}), {4, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"float64 padded to 8 after its tag", Value(1.5), Concat({{6}, Zeros(7), LittleEndian(1.5)})},
      {"empty string", Value(""), {7, 0}},
      {"string", Value("hi"), {7, 2, 'h', 'i'}},
      {"utf-8 string", Value("漫画"), {7, 6, 0xe6, 0xbc, 0xab, 0xe7, 0x94, 0xbb}},
      {"string of 253 bytes, one-byte size", Value(std::string(253, 'x')),
       Concat({{7, 253}, Bytes(253, 'x')})},
      {"string of 254 bytes, 16-bit size", Value(long_254),
       Concat({{7, 254, 254, 0}, TextBytes(long_254)})},
      {"string of 65535 bytes, 16-bit size", Value(long_65535),
       Concat({{7, 254, 0xff, 0xff}, TextBytes(long_65535)})},
      {"string of 65536 bytes, 32-bit size", Value(long_65536),
       Concat({{7, 255, 0, 0, 1, 0}, TextBytes(long_65536)})},
      {"uint8 list", Value(Bytes{1, 2, 255}), {8, 3, 1, 2, 255}},
      {"int32 list padded to 4",
       Value(std::vector<int32_t>{1, -1}),
       {9, 2, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
      {"int64 list padded to 8", Value(std::vector<int64_t>{-1}),
       Concat({{10, 1}, Zeros(6), LittleEndian(int64_t{-1})})},
      {"float32 list padded to 4", Value(std::vector<float>{1.0f}),
       Concat({{14, 1, 0, 0}, LittleEndian(1.0f)})},
      {"float64 list padded to 8", Value(std::vector<double>{0.25, -2}),
       Concat({{11, 2}, Zeros(6), LittleEndian(0.25), LittleEndian(-2.0)})},
      {"empty float64 list still padded", Value(std::vector<double>{}),
       Concat({{11, 0}, Zeros(6)})},
      {"int64 list of 300, 16-bit size then padding", Value(std::vector<int64_t>(300, 7)),
       [] {
         // 0x2c, 0x01 is 300 with the low byte first. Tag and size take 4 bytes, so 4 zeros bring
         // the first element to offset 8.
         Bytes out = Concat({{10, 254, 0x2c, 0x01}, Zeros(4)});
         for (int i = 0; i < 300; ++i) out = Concat({out, LittleEndian(int64_t{7})});
         return out;
       }()},
      {"list", Value(ValueList{int32_t{1}, "a"}), {12, 2, 3, 1, 0, 0, 0, 7, 1, 'a'}},
      {"list of 254 nulls", Value(ValueList(254)), Concat({{12, 254, 254, 0}, Zeros(254)})},
      {"float64 in a list aligned to the message start", Value(ValueList{1.5}),
       Concat({{12, 1, 6}, Zeros(5), LittleEndian(1.5)})},
      {"map keeps insertion order",
       Value(ValueMap{{"b", Value()}, {"a", true}}),
       {13, 2, 7, 1, 'b', 0, 7, 1, 'a', 1}},
      {"map with non-text keys",
       Value(ValueMap{{int32_t{1}, false}, {Value(), "x"}}),
       {13, 2, 3, 1, 0, 0, 0, 2, 0, 7, 1, 'x'}},
      {"nested lists and maps",
       Value(ValueList{ValueList{true}, ValueMap{{"k", ValueList{int32_t{2}, ValueMap{}}}}}),
       {12, 2, 12, 1, 1, 13, 1, 7, 1, 'k', 12, 2, 3, 2, 0, 0, 0, 13, 0}},
      {"int32 list nested after odd offset",
       Value(ValueList{true, std::vector<int32_t>{5}}),
       {12, 2, 1, 9, 1, 0, 0, 0, 5, 0, 0, 0}},
  };
  return cases;
}

TEST(StandardCodecTest, EncodesEachTypeToExactBytes) {
  for (const EncodingCase& test : EncodingCases()) {
    SCOPED_TRACE(test.name);
    Bytes encoded = EncodeValue(test.value);
    // Short encodings are compared as hex text for a readable failure, long ones as plain bytes.
    if (test.bytes.size() < 64) {
      EXPECT_EQ(Hex(encoded), Hex(test.bytes));
    } else {
      EXPECT_EQ(encoded, test.bytes);
    }
    // Decodes the expected bytes and not `encoded`, so that an encoder error does not show up as a
    // decoder error too.
    Result<Value> decoded = DecodeValue(test.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, test.value);
    // Checked apart from equality, because the width of a number is part of the contract: an int64
    // of 1 must not come back as an int32.
    EXPECT_EQ(decoded->type(), test.value.type());
  }
}

TEST(StandardCodecTest, EveryStrictPrefixAndAnyTrailingByteIsRejected) {
  for (const EncodingCase& test : EncodingCases()) {
    SCOPED_TRACE(test.name);
    // Stepping through long texts byte by byte adds nothing but time.
    size_t step = test.bytes.size() > 1000 ? 997 : 1;
    // Starts with the empty message and stops short of the full one. The text of 65535 bytes
    // encodes to 65539, so steps of 997 leave 66 prefixes to try.
    for (size_t size = 0; size < test.bytes.size(); size += step) {
      Result<Value> decoded = DecodeValue(std::span(test.bytes).first(size));
      EXPECT_FALSE(decoded.has_value()) << "prefix of " << size << " bytes decoded";
    }
    // A 0 is itself a complete null value, so only a check for leftover bytes can refuse this
    // message.
    Bytes longer = Concat({test.bytes, {0}});
    Result<Value> decoded = DecodeValue(longer);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message,
              fmt::format("1 trailing byte after the value at offset {}", test.bytes.size()));
  }
}

// Used for values, method calls and envelopes alike; `error` is the complete message, not a part
// of it.
struct MalformedCase {
  std::string name;
  Bytes bytes;
  std::string error;
};

TEST(StandardCodecTest, RejectsMalformedValuesWithClearErrors) {
  // Offsets count from the start of the message and point at the part that failed. A size is held
  // against the bytes left before any element is read: {13, 1, 0} is refused for its map size, as
  // one byte cannot hold both a key and a value. With {13, 1, 0, 3, 1} the size passes, and the
  // error comes from the int32 at offset 4. Missing padding is reported separately from missing
  // elements.
  std::vector<MalformedCase> cases = {
      {"empty", {}, "message truncated at offset 0: type tag takes 1 byte, 0 left"},
      {"truncated int32", {3, 1, 0}, "message truncated at offset 1: int32 takes 4 bytes, 2 left"},
      {"truncated int64", {4, 1}, "message truncated at offset 1: int64 takes 8 bytes, 1 left"},
      {"truncated float64 padding",
       {6, 0, 0},
       "message truncated at offset 1: alignment padding takes 7 bytes, 2 left"},
      {"truncated float64", Concat({{6}, Zeros(7), {0, 0}}),
       "message truncated at offset 8: float64 takes 8 bytes, 2 left"},
      {"unknown tag", {99}, "unknown value type 99 at offset 0"},
      {"unknown tag 15 inside a list", {12, 1, 15}, "unknown value type 15 at offset 2"},
      {"large integer", {5, 1, '1'}, "unsupported value type 5 (large integer) at offset 0"},
      {"string past the end",
       {7, 5, 'a'},
       "string size 5 at offset 1 runs past the end of the message"},
      {"truncated 16-bit size",
       {7, 254, 1},
       "message truncated at offset 2: size takes 2 bytes, 1 left"},
      {"truncated 32-bit size",
       {8, 255, 1, 0},
       "message truncated at offset 2: size takes 4 bytes, 2 left"},
      {"huge list size",
       {12, 255, 0xff, 0xff, 0xff, 0xff},
       "list size 4294967295 at offset 1 runs past the end of the message"},
      {"map entry without its value",
       {13, 1, 0},
       "map size 1 at offset 1 runs past the end of the message"},
      {"map value missing after key",
       {13, 1, 0, 3, 1},
       "message truncated at offset 4: int32 takes 4 bytes, 1 left"},
      {"int32 list padding truncated",
       {9, 1, 0},
       "message truncated at offset 2: alignment padding takes 2 bytes, 1 left"},
      {"int32 list past the end",
       {9, 2, 0, 0, 1, 0, 0, 0},
       "int32 list size 2 at offset 1 runs past the end of the message"},
      {"float64 list of 2^32-1", Concat({{11, 255, 0xff, 0xff, 0xff, 0xff}, Zeros(2), Zeros(8)}),
       "float64 list size 4294967295 at offset 1 runs past the end of the message"},
      {"uint8 list past the end",
       {8, 3, 1, 2},
       "uint8 list size 3 at offset 1 runs past the end of the message"},
      {"two values", {0, 1, 2}, "2 trailing bytes after the value at offset 1"},
  };
  for (const MalformedCase& test : cases) {
    SCOPED_TRACE(test.name + ": " + Hex(test.bytes));
    Result<Value> decoded = DecodeValue(test.bytes);
    ASSERT_FALSE(decoded.has_value()) << DebugString(*decoded);
    EXPECT_EQ(decoded.error().message, test.error);
  }
}

TEST(StandardCodecTest, LimitsNestingDepth) {
  Bytes deep;
  // Each {12, 1} opens a list with one element, so this is a null inside 256 lists, the deepest
  // nesting that is accepted.
  for (int i = 0; i < 256; ++i) deep.insert(deep.end(), {12, 1});
  deep.push_back(0);
  EXPECT_TRUE(DecodeValue(deep).has_value());

  Bytes deeper;
  // Far beyond the limit, so a decoder that recursed without counting levels could run out of
  // stack here.
  for (int i = 0; i < 100000; ++i) deeper.insert(deeper.end(), {12, 1});
  deeper.push_back(0);
  Result<Value> decoded = DecodeValue(deeper);
  ASSERT_FALSE(decoded.has_value());
  // Every level takes 2 bytes. The 257th list has its tag at offset 512 and its size at 513, so
  // decoding stops at 514, before the element of that list is read.
  EXPECT_EQ(decoded.error().message, "values nested deeper than 256 levels at offset 514");
}

TEST(StandardCodecTest, BoundsWhatOneMessageDecodesTo) {
  // A list of n nulls: each one byte on the wire, a whole Value once decoded.
  auto nulls = [](uint32_t n) { return Concat({{12, 255}, LittleEndian(n), Zeros(n)}); };
  EXPECT_TRUE(DecodeValue(nulls(1000)).has_value());
  // The message has 100006 bytes: one tag, 5 bytes of size and 100000 nulls. The bytes are all
  // there, so only the limit on decoded size can refuse it.
  Result<Value> decoded = DecodeValue(nulls(100000));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message,
            "message of 100006 bytes decodes to more than 465560 bytes of values");
  // A text of the same size is no more than its bytes.
  EXPECT_TRUE(DecodeValue(EncodeValue(Value(std::string(100000, 'x')))).has_value());

  // A method call keeps its name, so that it can still be answered.
  Result<MethodCall> call = DecodeMethodCall(Concat({{7, 1, 'm'}, nulls(100000)}));
  ASSERT_TRUE(call.has_value()) << call.error().message;
  EXPECT_EQ(call->method, "m");
  // Arguments over the limit come back as null. arguments_refused tells them from arguments that
  // really were null, as the last check shows.
  EXPECT_TRUE(call->arguments.IsNull());
  EXPECT_TRUE(call->arguments_refused);
  EXPECT_FALSE(DecodeMethodCall(EncodeMethodCall({"m", Value()}))->arguments_refused);
}

TEST(StandardCodecTest, MethodCallCarriesNameThenArguments) {
  MethodCall call{.method = "flatInvoke",
                  .arguments = ValueMap{{"method", "getHomeDir"}, {"params", ""}}};
  Bytes encoded = EncodeMethodCall(call);
  // {13, 2, 7, 6} runs from the map's tag and entry count straight into the tag and size of its
  // first key. Nothing separates the name from the arguments or one entry from the next.
  Bytes expected = Concat({{7, 10},
                           TextBytes("flatInvoke"),
                           {13, 2, 7, 6},
                           TextBytes("method"),
                           {7, 10},
                           TextBytes("getHomeDir"),
                           {7, 6},
                           TextBytes("params"),
                           {7, 0}});
  EXPECT_EQ(Hex(encoded), Hex(expected));
  Result<MethodCall> decoded = DecodeMethodCall(encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, call);
  ASSERT_NE(decoded->arguments.FindKey("method"), nullptr);
  EXPECT_EQ(*decoded->arguments.FindKey("method"), Value("getHomeDir"));
  // An absent key gives a null pointer, which differs from a key whose value is null.
  EXPECT_EQ(decoded->arguments.FindKey("absent"), nullptr);

  // Padding of a float64 argument counts from the start of the call, not of the argument.
  MethodCall with_float{.method = "m", .arguments = 2.0};
  // The name fills offsets 0 to 2 and the float64 tag offset 3, so 4 zeros lead to offset 8.
  // Counted from the argument alone there would be 7.
  EXPECT_EQ(Hex(EncodeMethodCall(with_float)),
            Hex(Concat({{7, 1, 'm', 6}, Zeros(4), LittleEndian(2.0)})));
  EXPECT_EQ(*DecodeMethodCall(EncodeMethodCall(with_float)), with_float);
}

TEST(StandardCodecTest, RejectsMalformedMethodCalls) {
  // A call that ends after its name has an error of its own, while an empty message fails at the
  // tag of the name. Errors inside the arguments still count from the start of the call, so the
  // size byte in "truncated arguments" is at offset 4.
  std::vector<MalformedCase> cases = {
      {"empty", {}, "message truncated at offset 0: type tag takes 1 byte, 0 left"},
      {"name is not a string", {3, 1, 0, 0, 0, 0}, "method name has type int32, not string"},
      {"no arguments", {7, 1, 'm'}, "method call has no arguments value"},
      {"truncated arguments",
       {7, 1, 'm', 7, 2, 'a'},
       "string size 2 at offset 4 runs past the end of the message"},
      {"trailing byte", {7, 1, 'm', 0, 0}, "1 trailing byte after the method call at offset 4"},
  };
  for (const MalformedCase& test : cases) {
    SCOPED_TRACE(test.name + ": " + Hex(test.bytes));
    Result<MethodCall> decoded = DecodeMethodCall(test.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, test.error);
  }
}

TEST(StandardCodecTest, EnvelopesOfEachKind) {
  Bytes success = EncodeSuccessEnvelope("ok");
  EXPECT_EQ(Hex(success), Hex({0, 7, 2, 'o', 'k'}));
  Result<Envelope> decoded = DecodeEnvelope(success);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->status, EnvelopeStatus::kSuccess);
  EXPECT_EQ(decoded->result, Value("ok"));

  // After the one status byte, a float64 needs six bytes of padding.
  EXPECT_EQ(Hex(EncodeSuccessEnvelope(1.5)), Hex(Concat({{0, 6}, Zeros(6), LittleEndian(1.5)})));
  EXPECT_EQ(DecodeEnvelope(EncodeSuccessEnvelope(1.5))->result, Value(1.5));

  // No details are given, yet a null is written for them as the last byte. An error envelope has a
  // code, a message and details after its status byte.
  Bytes error = EncodeErrorEnvelope("error", "params error");
  EXPECT_EQ(Hex(error),
            Hex(Concat({{1, 7, 5}, TextBytes("error"), {7, 12}, TextBytes("params error"), {0}})));
  decoded = DecodeEnvelope(error);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, (Envelope{.status = EnvelopeStatus::kError,
                                .result = {},
                                .error_code = "error",
                                .error_message = "params error",
                                .error_details = {}}));

  // A missing message is written as null, which keeps the details in third place. They must not be
  // taken for the message when decoding.
  Bytes without_message = EncodeErrorEnvelope("E", std::nullopt, ValueList{int32_t{3}});
  EXPECT_EQ(Hex(without_message), Hex({1, 7, 1, 'E', 0, 12, 1, 3, 3, 0, 0, 0}));
  decoded = DecodeEnvelope(without_message);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->error_message, std::nullopt);
  EXPECT_EQ(decoded->error_details, Value(ValueList{int32_t{3}}));

  // No bytes at all is a valid envelope, and it is how an unknown method is answered.
  decoded = DecodeEnvelope({});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->status, EnvelopeStatus::kNotImplemented);
}

TEST(StandardCodecTest, RejectsMalformedEnvelopes) {
  // The code must be a string, while the message may also be null, and the details must be present
  // even when they are null. In "error with trailing bytes" the null message and null details take
  // offsets 4 and 5, so the surplus begins at 6.
  std::vector<MalformedCase> cases = {
      {"unknown status", {2, 0}, "envelope status 2 is neither 0 (success) nor 1 (error)"},
      {"success without value",
       {0},
       "message truncated at offset 1: type tag takes 1 byte, 0 left"},
      {"success with trailing byte", {0, 0, 0}, "1 trailing byte after the envelope at offset 2"},
      {"error code not a string",
       {1, 3, 1, 0, 0, 0, 0, 0},
       "error code has type int32, not string"},
      {"error message not a string",
       {1, 7, 1, 'e', 1, 0},
       "error message has type bool, neither string nor null"},
      {"error without details",
       {1, 7, 1, 'e', 0},
       "message truncated at offset 5: type tag takes 1 byte, 0 left"},
      {"error with trailing bytes",
       {1, 7, 1, 'e', 0, 0, 9, 9},
       "2 trailing bytes after the envelope at offset 6"},
  };
  for (const MalformedCase& test : cases) {
    SCOPED_TRACE(test.name + ": " + Hex(test.bytes));
    Result<Envelope> decoded = DecodeEnvelope(test.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, test.error);
  }
}

TEST(StandardCodecTest, DebugStringShowsTypes) {
  Value value = ValueMap{{"n", int64_t{5}},
                         {"xs", std::vector<int32_t>{1, 2}},
                         {"b", Bytes{7}},
                         {int32_t{1}, ValueList{Value(), true, 0.5}}};
  // The L marks an int64, and a type name before the bracket tells a typed list from a general
  // one. Map entries appear in the order they were given.
  EXPECT_EQ(DebugString(value),
            R"({"n": 5L, "xs": int32[1, 2], "b": uint8[7], 1: [null, true, 0.5]})");
}

// Builds values of every type, nested up to `depth`, from a seeded generator.
class RandomValues {
 public:
  // The same seed gives the same sequence, so a failing round can be repeated. Adding or removing
  // a draw anywhere changes all values after it.
  explicit RandomValues(uint32_t seed) : random_(seed) {}

  Value Make(int depth) {
    // Kinds 0 to 10 contain no other values. Lists (11) and maps (12) are drawn only while depth
    // is above 0, which is what ends the recursion.
    int kinds = depth > 0 ? 13 : 11;
    switch (Pick(kinds)) {
      case 0:
        return Value();
      case 1:
        return Value(Pick(2) == 0);
      case 2:
        return Value(static_cast<int32_t>(random_()));
      case 3:
        // The generator yields 32 bits at a time, so two draws fill the 64.
        return Value(static_cast<int64_t>((uint64_t{random_()} << 32) | random_()));
      case 4:
        // A finite number in every case. A NaN would not equal itself, and the round-trip
        // comparison would fail.
        return Value(static_cast<double>(random_()) / 7.0);
      case 5: {
        // Lengths run from 0 to 299 and so cross the change to a 16-bit size at 254. The bytes are
        // arbitrary and often not valid UTF-8, so the codec has to carry them unchanged.
        std::string text(Pick(300), ' ');
        for (char& c : text) c = static_cast<char>(random_());
        return Value(std::move(text));
      }
      case 6:
        return Value(Numbers<uint8_t>());
      case 7:
        return Value(Numbers<int32_t>());
      case 8:
        return Value(Numbers<int64_t>());
      case 9:
        return Value(Numbers<float>());
      case 10:
        return Value(Numbers<double>());
      case 11: {
        ValueList list(Pick(5));
        for (Value& element : list) element = Make(depth - 1);
        return Value(std::move(list));
      }
      default: {
        ValueMap map;
        // Keys can be of any type and may repeat. ValueMap is filled as a sequence of pairs, so
        // duplicates and their order have to survive the round trip.
        for (size_t i = Pick(5); i > 0; --i) map.emplace_back(Make(depth - 1), Make(depth - 1));
        return Value(std::move(map));
      }
    }
  }

  // Returns 0 to bound - 1; `bound` must not be zero. The slight bias of the remainder does not
  // matter here.
  size_t Pick(size_t bound) { return random_() % bound; }
  uint8_t Byte() { return static_cast<uint8_t>(random_()); }

 private:
  template <typename T>
  std::vector<T> Numbers() {
    std::vector<T> values(Pick(20));
    // The integer division comes before the cast, so float and double lists hold whole numbers and
    // no NaN. A float may round the number, but that happens before encoding and does not disturb
    // the comparison; a uint8_t keeps the low 8 bits.
    for (T& value : values) value = static_cast<T>(static_cast<int32_t>(random_()) / 3);
    return values;
  }

  std::mt19937 random_;
};

TEST(StandardCodecTest, RandomValuesRoundTripInEveryWrapper) {
  RandomValues random(20240309);
  for (int i = 0; i < 500; ++i) {
    Value value = random.Make(4);
    SCOPED_TRACE(DebugString(value));
    Result<Value> decoded = DecodeValue(EncodeValue(value));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, value);

    // Names of 1 to 3 characters make the arguments start at offset 3, 4 or 5, so the same kinds
    // of value are padded from different positions.
    MethodCall call{.method = "m" + std::string(random.Pick(3), 'x'), .arguments = value};
    Result<MethodCall> decoded_call = DecodeMethodCall(EncodeMethodCall(call));
    ASSERT_TRUE(decoded_call.has_value()) << decoded_call.error().message;
    EXPECT_EQ(*decoded_call, call);

    Result<Envelope> success = DecodeEnvelope(EncodeSuccessEnvelope(value));
    ASSERT_TRUE(success.has_value()) << success.error().message;
    EXPECT_EQ(success->result, value);

    // Status byte, code and message take 1 + 3 + 3 bytes, so the value starts at offset 7 here,
    // against offset 1 in the success envelope.
    Result<Envelope> error = DecodeEnvelope(EncodeErrorEnvelope("c", "m", value));
    ASSERT_TRUE(error.has_value()) << error.error().message;
    EXPECT_EQ(error->error_details, value);
  }
}

// Mutated, cut and random inputs must be refused or decoded, never read out of bounds; the
// address sanitizer build is what makes this test bite.
TEST(StandardCodecTest, SurvivesMutatedAndRandomInput) {
  RandomValues random(77);
  for (int i = 0; i < 3000; ++i) {
    Bytes bytes = EncodeMethodCall({.method = "m", .arguments = random.Make(3)});
    // Three kinds of damage: 1 to 4 overwritten bytes, a cut, or an entirely random message.
    switch (random.Pick(3)) {
      case 0:
        for (size_t n = random.Pick(4) + 1; n > 0; --n)
          bytes[random.Pick(bytes.size())] = random.Byte();
        break;
      case 1:
        // Pick returns at most size - 1, so at least one byte is lost and the result may be empty.
        // An encoded call is never empty itself, so the bound is not zero.
        bytes.resize(random.Pick(bytes.size()));
        break;
      default:
        // Up to 63 bytes with values from 0 to 15. Most of these are known tags and all are small
        // sizes, so the decoders get further into such input than into bytes from the full range.
        bytes.resize(random.Pick(64));
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random.Pick(16));
        break;
    }
    std::span<const uint8_t> input(bytes);
    if (Result<Value> value = DecodeValue(input)) {
      // Compared as bytes: a mutated float may be a NaN, which never equals itself.
      Bytes once = EncodeValue(*value);
      // The second encoding is compared with the first and not with the input, because damaged
      // bytes need not have the form that EncodeValue writes.
      Result<Value> again = DecodeValue(once);
      ASSERT_TRUE(again.has_value()) << again.error().message;
      EXPECT_EQ(EncodeValue(*again), once);
    }
    (void)DecodeMethodCall(input);
    (void)DecodeEnvelope(input);
  }
}

}  // namespace
}  // namespace platform
