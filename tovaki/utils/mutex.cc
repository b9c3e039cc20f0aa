#include "tovaki/utils/mutex.h"

#include <array>

namespace tovaki::utils {
namespace {

// Constant-initialised, so the table is complete before any code runs and needs no guard.
constinit std::array<std::mutex, kHashLockCount> locks;

}  // namespace

uint32_t Fnv1Hash32(std::string_view key) {
  uint32_t hash = 2166136261u;
  for (char c : key) {
    hash *= 16777619u;
    hash ^= static_cast<unsigned char>(c);
  }
  return hash;
}

size_t HashLockIndex(std::string_view key) { return Fnv1Hash32(key) % kHashLockCount; }

std::mutex& HashLock(std::string_view key) { return locks[HashLockIndex(key)]; }

}  // namespace tovaki::utils
