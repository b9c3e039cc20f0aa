#include "tovaki/utils/mutex.h"

namespace tovaki::utils {

uint32_t Fnv1Hash32(std::string_view key) {
  uint32_t hash = 2166136261u;
  for (char c : key) {
    hash *= 16777619u;
    hash ^= static_cast<unsigned char>(c);
  }
  return hash;
}

size_t HashLockIndex(std::string_view key) { return Fnv1Hash32(key) % kHashLockCount; }

}  // namespace tovaki::utils
