#include "tvz/scramble.h"

namespace tvz {

const uint8_t kScrambleByte = TOVAKI_SCRAMBLE_BYTE;

void Scramble(std::span<uint8_t> bytes) {
  for (uint8_t& byte : bytes) byte ^= kScrambleByte;
}

}  // namespace tvz
