/*
 * Wraps OpenSSL's digests, random source and AES-256-GCM, and converts bytes to and from text by
 * hand. Malformed Base64 and data that does not decrypt come back as an error Result, while a key
 * of the wrong size or a library failure outside decryption goes to Fatal. RandomBytes feeds both
 * UuidV4 and the nonce that Seal puts in front of its output, and Open reads that same layout
 * back. The SHA-256 method is shared by the whole process, and each thread keeps one digest
 * context for HmacSha256.
 */
#include "platform/net/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace platform::crypto {
namespace {

// Seal and Open both derive their offsets from these sizes, so changing the nonce or tag size
// makes data sealed earlier unreadable.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPadding = '=';
constexpr uint8_t kNotBase64 = 0xff;

// Inverts the alphabet at compile time: 'A' maps to 0 and '/' to 63. Every other byte, the padding
// sign included, maps to kNotBase64, which cannot clash with a value because those end at 63.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  table.fill(kNotBase64);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kBase64Alphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecodeTable = MakeDecodeTable();

std::unexpected<Error> IllegalBase64At(size_t offset) {
  return Failf(ErrorKind::kInvalidInput, "illegal base64 data at input byte {}", offset);
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Checks the allocation here so that Seal and Open can use the context without a null test.
CipherContext NewCipherContext() {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) Fatal("cannot allocate a cipher context");
  return context;
}

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

namespace {

// The digest is fetched once: the implicit fetch of EVP_sha256() in every call takes a
// process-wide lock that many signing threads then queue on.
const EVP_MD* Sha256() {
  // C++ initialises a local static once even when several threads arrive together, so they share a
  // single fetch.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) Fatal("SHA-256 is not available");
  return md;
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Hashes `first` followed by `second` without joining them in memory. `out` needs room for 32
// bytes. Each call initialises the context anew, so nothing carries over from the previous digest.
void Sha256Parts(EVP_MD_CTX* context, std::span<const uint8_t> first,
                 std::span<const uint8_t> second, uint8_t* out) {
  unsigned int length = 0;
  if (EVP_DigestInit_ex(context, Sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context, first.data(), first.size()) != 1 ||
      EVP_DigestUpdate(context, second.data(), second.size()) != 1 ||
      EVP_DigestFinal_ex(context, out, &length) != 1) {
    Fatal("SHA-256 failed");
  }
}

}  // namespace

// Computes H(key^0x5c, H(key^0x36, message)), each key first brought to one 64-byte block.
std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view message) {
  // HMAC (RFC 2104) over SHA-256, with a digest context kept per thread.
  constexpr size_t kBlock = 64;
  thread_local std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context) Fatal("SHA-256 failed");
  std::array<uint8_t, kBlock> block{};
  // A key longer than a block is replaced by its 32-byte digest; a shorter one is copied. Either
  // way the rest of `block` stays zero, which is the padding HMAC asks for, so an empty key works
  // too.
  if (key.size() > kBlock) {
    Sha256Parts(context.get(), std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
                {}, block.data());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<uint8_t, kBlock> pad;
  std::array<uint8_t, 32> inner;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  Sha256Parts(context.get(), pad,
              std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()),
              inner.data());
  std::array<uint8_t, 32> digest;
  // The outer pad starts again from `block`, not from the inner pad, which has already been XORed.
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  Sha256Parts(context.get(), pad, inner, digest.data());
  return digest;
}

std::array<uint8_t, 16> Md5(std::string_view data) {
  std::array<uint8_t, 16> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    Fatal("MD5 failed");
  }
  return digest;
}

// CRYPTO_memcmp looks at all the bytes even after a difference, where an ordinary comparison may
// stop at the first. Only a difference in length returns early.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string text;
  // Rounds up to whole groups of three: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read off as four 6-bit indexes from the top: "Man" becomes "TWFu".
    const uint32_t group = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    text.push_back(kBase64Alphabet[group >> 18 & 0x3f]);
    text.push_back(kBase64Alphabet[group >> 12 & 0x3f]);
    text.push_back(kBase64Alphabet[group >> 6 & 0x3f]);
    text.push_back(kBase64Alphabet[group & 0x3f]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits and the unused symbols become padding. One byte 'M'
    // (0x4d) gives the indexes 19 and 16, hence "TQ=="; two bytes give three symbols and one sign.
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
    text.push_back(kBase64Alphabet[group >> 18 & 0x3f]);
    text.push_back(kBase64Alphabet[group >> 12 & 0x3f]);
    text.push_back(rest == 2 ? kBase64Alphabet[group >> 6 & 0x3f] : kPadding);
    text.push_back(kPadding);
  }
  return text;
}

// Works through the text four symbols at a time and stops at the first fault, reporting its byte
// offset. Empty text gives an empty result.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  size_t at = 0;
  while (at < text.size()) {
    // One quantum of up to four symbols; `count` is how many carry data.
    uint32_t group = 0;
    size_t count = 0;
    bool padded = false;
    while (count < 4) {
      // The offset points at the start of the incomplete quantum: "TWFuTQ" ends with `count` at 2
      // and `at` at 6, so byte 4 is reported.
      if (at == text.size()) {
        // A quantum cut short without its padding.
        return IllegalBase64At(at - count);
      }
      const char symbol = text[at++];
      const uint8_t value = kDecodeTable[static_cast<uint8_t>(symbol)];
      if (value != kNotBase64) {
        group = group << 6 | value;
        ++count;
        continue;
      }
      // Padding may begin only after two data symbols, since a single one carries 6 bits and
      // cannot fill a byte. `at` has already moved past the symbol, hence the minus one.
      if (symbol != kPadding || count < 2) return IllegalBase64At(at - 1);
      if (count == 2) {
        // Two data symbols need "==": the first is consumed, the second must follow.
        if (at == text.size()) return IllegalBase64At(text.size());
        if (text[at] != kPadding) return IllegalBase64At(at - 1);
        ++at;
      }
      // Padding must end the text, so "TQ==TQ==" fails at byte 4.
      if (at < text.size()) return IllegalBase64At(at);
      padded = true;
      break;
    }
    // Moves a short group up to the full 24 bits so that the same shifts serve all lengths. "TWE="
    // has three symbols, 18 bits, shifted by 6; the top two bytes are then "Ma".
    group <<= 6 * (4 - count);
    bytes.push_back(static_cast<uint8_t>(group >> 16));
    if (count >= 3) bytes.push_back(static_cast<uint8_t>(group >> 8));
    if (count == 4) bytes.push_back(static_cast<uint8_t>(group));
    if (padded) break;
  }
  return bytes;
}

std::vector<uint8_t> RandomBytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  // A count of zero skips the source and returns an empty vector.
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    Fatal("the secure random source failed");
  }
  return bytes;
}

std::string UuidV4() {
  std::vector<uint8_t> bytes = RandomBytes(16);
  // The masks keep the random low bits and fix the high ones: 0xab in byte 6 becomes 0x4b, and
  // 0xff in byte 8 becomes 0xbf. That leaves 122 of the 128 bits random.
  bytes[6] = (bytes[6] & 0x0f) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3f) | 0x80;  // RFC 4122 variant
  const std::string hex = Hex(bytes);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

// The result is 28 bytes longer than the plaintext: 5 bytes seal to 12 + 5 + 16 = 33. Each call
// draws a fresh nonce, because GCM loses its protection when a nonce repeats under one key.
std::vector<uint8_t> Seal(std::span<const uint8_t> key, std::string_view plaintext) {
  if (key.size() != kKeySize) Fatal(fmt::format("a sealing key must be {} bytes", kKeySize));
  std::vector<uint8_t> sealed = RandomBytes(kNonceSize);
  sealed.resize(kNonceSize + plaintext.size() + kTagSize);
  CipherContext context = NewCipherContext();
  int written = 0;
  int final_written = 0;
  // Taken after the resize, which may move the storage.
  uint8_t* ciphertext = sealed.data() + kNonceSize;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. The tag can be read only once the final call has finished it.
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), sealed.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), ciphertext, &written, Bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), ciphertext + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          sealed.data() + kNonceSize + plaintext.size()) != 1) {
    Fatal("AES-256-GCM sealing failed");
  }
  return sealed;
}

Result<std::string> Open(std::span<const uint8_t> key, std::span<const uint8_t> sealed) {
  if (key.size() != kKeySize) Fatal(fmt::format("a sealing key must be {} bytes", kKeySize));
  // Exactly 28 bytes is valid and opens to an empty text; anything less cannot hold both nonce and
  // tag, and the subtraction below would wrap around.
  if (sealed.size() < kNonceSize + kTagSize)
    return Fail(ErrorKind::kInvalidInput, "cannot decrypt");
  const size_t text_size = sealed.size() - kNonceSize - kTagSize;
  std::string plaintext(text_size, '\0');
  // The tag control takes a non-const pointer although it only reads the tag.
  std::array<uint8_t, kTagSize> tag;
  std::copy_n(sealed.data() + kNonceSize + text_size, kTagSize, tag.begin());
  CipherContext context = NewCipherContext();
  int written = 0;
  int final_written = 0;
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  // Mirrors Seal's sequence, except that the expected tag is supplied before the final call, which
  // is where it is compared. Until that succeeds the bytes in `plaintext` are unverified.
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), sealed.data()) != 1 ||
      EVP_DecryptUpdate(context.get(), out, &written, sealed.data() + kNonceSize,
                        static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), out + written, &final_written) != 1) {
    // The decrypted bytes are dropped with the local string, and the message does not say which
    // step failed.
    return Fail(ErrorKind::kInvalidInput, "cannot decrypt");
  }
  return plaintext;
}

}  // namespace platform::crypto
