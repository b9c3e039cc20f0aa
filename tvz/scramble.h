// The scrambling of TVZ (and TVI) entries: every byte exclusive-or the format's constant.
#pragma once

#include <cstdint>
#include <span>

namespace tvz {

// The format's one-byte constant, set at build time.
extern const uint8_t kScrambleByte;

// Scrambles `bytes` in place; scrambling twice restores them. Thread-safe.
void Scramble(std::span<uint8_t> bytes);

}  // namespace tvz
