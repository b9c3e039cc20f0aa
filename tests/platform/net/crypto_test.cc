/*
 * Checks the crypto functions in two ways. Hashes, hex and Base64 have fixed results and are
 * compared with published vectors, while random bytes, UUIDs and sealed data change on each call
 * and are checked by length, form, freshness and round trip. Bad input splits in two as well:
 * malformed Base64 and data that cannot be opened come back as errors with exact messages, but a
 * key of the wrong size throws FatalError. The sealing tests share a fixture that supplies a
 * random key.
 */
#include "platform/net/crypto.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::crypto {
namespace {

// The span points into `text` without copying, so the characters must outlive it.
std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Turns each pair of digits into one byte: "0b" becomes 11. An odd last digit is dropped, and
// std::stoi throws if a pair does not start with a hex digit.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

TEST(HmacSha256Test, MatchesRfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string_view expected;
  };
  // The keys cover both sides of SHA-256's 64-byte block. Those of 4, 20 and 25 bytes are padded
  // with zeros, while the 131-byte ones are hashed first.
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    // Traces the digest rather than the key, since most keys here are unprintable bytes.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.expected);
  }
}

// Empty inputs are valid rather than errors and still give a full digest of 64 hex digits.
TEST(HmacSha256Test, AcceptsEmptyKeyAndMessage) {
  EXPECT_EQ(Hex(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Md5Test, MatchesRfc1321Suite) {
  // The 62-character input fits one 64-byte block, but the padding byte and 8-byte length do not
  // fit after it, so the padding spills into a second block. The 80-character input fills more
  // than one block by itself.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(Hex(Md5(input)), expected);
  }
}

TEST(HexTest, WritesLowerCaseTwoDigitsPerByte) {
  // 0x00 and 0x0f show that leading zeros are kept, so the text is exactly twice as long as the
  // data.
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(Hex(bytes), "000fa0ff");
  EXPECT_EQ(Hex({}), "");
}

TEST(Base64Test, EncodesAndDecodesRfc4648Vectors) {
  // The lengths 0 to 6 pass through each remainder modulo 3: one byte left over gives "==", two
  // give "=". For "f", 0x66 splits into 011001 and 100000, that is 25 and 32, or "Zg".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(Base64Encode(AsBytes(plain)), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  // 256 bytes are 85 groups of three and one byte over, so padding is exercised too.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  const std::string encoded = Base64Encode(all);
  // Both symbols must occur, or the round trip would say nothing about the last two entries of the
  // alphabet.
  EXPECT_NE(encoded.find('+'), std::string::npos);
  EXPECT_NE(encoded.find('/'), std::string::npos);
  auto decoded = Base64Decode(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, all);
}

TEST(Base64Test, RejectsMalformedInputNamingTheByte) {
  // The offset depends on the fault. A group that stops without padding is reported at its first
  // byte, so "Zm9vYg" gives 4. Missing the second "=" gives the end of the input, 3 for "Zg=". A
  // wrong byte after the first "=" points back at that "=", while a stray symbol or anything after
  // complete padding is reported where it stands.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"Zg", "illegal base64 data at input byte 0"},          // missing padding
      {"Z", "illegal base64 data at input byte 0"},           // lone symbol
      {"Zm9vZ", "illegal base64 data at input byte 4"},       // lone symbol after a quantum
      {"Zm9vYg", "illegal base64 data at input byte 4"},      // unpadded tail
      {"Zm9", "illegal base64 data at input byte 0"},         // three symbols, no padding
      {"Zg=", "illegal base64 data at input byte 3"},         // half the padding
      {"Zg=x", "illegal base64 data at input byte 2"},        // wrong second padding
      {"Zg==Zg==", "illegal base64 data at input byte 4"},    // data after padding
      {"Zm8=x", "illegal base64 data at input byte 4"},       // data after padding
      {"=", "illegal base64 data at input byte 0"},           // padding first
      {"Z===", "illegal base64 data at input byte 1"},        // padding after one symbol
      {"Zm!v", "illegal base64 data at input byte 2"},        // symbol outside the alphabet
      {"Zm9v Zm9v", "illegal base64 data at input byte 4"},   // white space
      {"Zm9v\nZm9v", "illegal base64 data at input byte 4"},  // line break
      {"Zm-v", "illegal base64 data at input byte 2"},        // URL alphabet
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    auto decoded = Base64Decode(input);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, expected);
  }
}

TEST(RandomTest, GivesRequestedCountAndVaries) {
  EXPECT_TRUE(RandomBytes(0).empty());
  const std::vector<uint8_t> first = RandomBytes(32);
  EXPECT_EQ(first.size(), 32u);
  // Two equal 32-byte draws have a chance of 1 in 2^256, so this does not fail by accident.
  EXPECT_NE(first, RandomBytes(32));
}

TEST(UuidV4Test, HasVersionFourFormAndIsFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string uuid = UuidV4();
    SCOPED_TRACE(uuid);
    // Fatal on purpose: the checks below index fixed positions and would read past a shorter
    // string.
    ASSERT_EQ(uuid.size(), 36u);
    for (size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[at], '-');
    for (size_t at = 0; at < uuid.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) continue;
      EXPECT_TRUE(std::string_view("0123456789abcdef").find(uuid[at]) != std::string_view::npos);
    }
    // The first digit of the third group is the version.
    EXPECT_EQ(uuid[14], '4');
    // The first digit of the fourth group carries the variant: its top two bits are 10, which
    // leaves 8, 9, a and b.
    EXPECT_TRUE(std::string_view("89ab").find(uuid[19]) != std::string_view::npos);
    seen.insert(uuid);
  }
  // The set drops duplicates, so a size of 64 means that no two were equal.
  EXPECT_EQ(seen.size(), 64u);
}

// GoogleTest builds a new fixture for each test, so no key is shared between tests.
class SealTest : public ::testing::Test {
 protected:
  // Seal and Open need exactly this length; the last test shows a 16-byte key being refused.
  std::vector<uint8_t> key_ = RandomBytes(32);
};

TEST_F(SealTest, OpensWhatItSealed) {
  // The explicit length of 36 keeps the embedded zero byte, the x after it and the literal's own
  // terminator. Built from the pointer alone, the view would end at the first zero.
  for (std::string_view text : {std::string_view(""), std::string_view("secret"),
                                std::string_view("口令 with a longer tail of text\0x", 36)}) {
    SCOPED_TRACE(text);
    const std::vector<uint8_t> sealed = Seal(key_, text);
    // Sealing adds 28 bytes whatever the text: "secret" becomes 34 bytes and empty text 28.
    EXPECT_EQ(sealed.size(), 12 + text.size() + 16);
    auto opened = Open(key_, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, text);
  }
}

// Sealing the same text twice gives different bytes, so sealed values cannot be compared to find
// equal texts.
TEST_F(SealTest, UsesAFreshNonceEachTime) { EXPECT_NE(Seal(key_, "same"), Seal(key_, "same")); }

TEST_F(SealTest, RefusesDamagedShortOrForeignData) {
  const std::vector<uint8_t> sealed = Seal(key_, "password");
  // One flipped bit at the front, at offset 12 or in the last byte must be enough to make opening
  // fail.
  for (size_t at : {size_t{0}, size_t{12}, sealed.size() - 1}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> damaged = sealed;
    damaged[at] ^= 0x01;
    auto opened = Open(key_, damaged);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, "cannot decrypt");
  }
  // One byte less than the 28 that even empty text takes when sealed.
  const std::vector<uint8_t> short_data(sealed.begin(), sealed.begin() + 27);
  EXPECT_EQ(Open(key_, short_data).error().message, "cannot decrypt");
  EXPECT_EQ(Open(key_, {}).error().message, "cannot decrypt");
  // A wrong key gives the same message as damage, so callers cannot tell the two apart.
  EXPECT_EQ(Open(RandomBytes(32), sealed).error().message, "cannot decrypt");
}

TEST_F(SealTest, RejectsAKeyOfTheWrongSize) {
  const std::vector<uint8_t> short_key(16);
  EXPECT_THROW(Seal(short_key, "x"), FatalError);
  // The inner Seal uses the proper key, leaving Open's short key as the only thing wrong.
  EXPECT_THROW((void)Open(short_key, Seal(key_, "x")), FatalError);
}

}  // namespace
}  // namespace platform::crypto
