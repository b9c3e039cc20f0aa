// Hashes, message authentication, encodings, authenticated encryption and random identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace platform::crypto {

// HMAC-SHA256 of `message` under `key`. Thread-safe.
std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view message);

// MD5 digest of `data`. Thread-safe.
std::array<uint8_t, 16> Md5(std::string_view data);

// Whether `a` and `b` hold the same bytes, taking a time that depends on their lengths alone, so
// that comparing a secret with a guess tells nothing of how much of the guess was right.
// Thread-safe.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Lower-case hexadecimal text of `bytes`.
std::string Hex(std::span<const uint8_t> bytes);

// Standard Base64 with padding.
std::string Base64Encode(std::span<const uint8_t> bytes);
// Decodes standard Base64 (padding required, no white space). Fails with
// "illegal base64 data at input byte N".
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

// `count` bytes from the operating system's secure random source. Raises FatalError when the
// source fails.
std::vector<uint8_t> RandomBytes(size_t count);

// A version-4 UUID from the secure random source, lower-case with hyphens.
std::string UuidV4();

// AES-256-GCM with a random 12-byte nonce: returns nonce, ciphertext and 16-byte tag, in that
// order. `key` must be 32 bytes (otherwise FatalError).
std::vector<uint8_t> Seal(std::span<const uint8_t> key, std::string_view plaintext);
// Opens what Seal produced under the same key. Fails with "cannot decrypt" when the data is too
// short, damaged or sealed under another key.
Result<std::string> Open(std::span<const uint8_t> key, std::span<const uint8_t> sealed);

}  // namespace platform::crypto
