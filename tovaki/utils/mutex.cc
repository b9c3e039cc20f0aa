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

HashLocks::Held::~Held() {
  for (auto lock = locked_.rbegin(); lock != locked_.rend(); ++lock) (*lock)->unlock();
}

HashLocks::Held HashLocks::LockKeys(std::span<const std::string> keys) {
  std::array<bool, kHashLockCount> wanted{};
  for (const std::string& key : keys) wanted[HashLockIndex(key)] = true;
  return LockIndexes(wanted);
}

HashLocks::Held HashLocks::LockAll() {
  std::array<bool, kHashLockCount> wanted;
  wanted.fill(true);
  return LockIndexes(wanted);
}

HashLocks::Held HashLocks::LockIndexes(const std::array<bool, kHashLockCount>& wanted) {
  Held held;
  for (size_t index = 0; index < kHashLockCount; ++index) {
    if (!wanted[index]) continue;
    locks_[index].lock();
    held.locked_.push_back(&locks_[index]);
  }
  return held;
}

}  // namespace tovaki::utils
