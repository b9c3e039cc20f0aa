#include "tvz/scramble.h"

#include <cstring>

namespace tvz {

const uint8_t kScrambleByte = TOVAKI_SCRAMBLE_BYTE;

void Scramble(std::span<uint8_t> bytes) {
  // Whole pictures pass through here: sixteen bytes per operation (one SSE2 or NEON register,
  // which every target has) rather than one, at any optimisation level.
  using Block = uint8_t __attribute__((vector_size(16)));
  constexpr uint8_t kByte = TOVAKI_SCRAMBLE_BYTE;
  const Block mask = Block{} + kByte;
  uint8_t* at = bytes.data();
  size_t left = bytes.size();
  for (; left >= sizeof(Block); at += sizeof(Block), left -= sizeof(Block)) {
    Block block;
    std::memcpy(&block, at, sizeof block);
    block ^= mask;
    std::memcpy(at, &block, sizeof block);
  }
  for (; left > 0; ++at, --left) *at ^= kByte;
}

}  // namespace tvz
