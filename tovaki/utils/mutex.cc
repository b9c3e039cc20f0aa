#include "tovaki/utils/mutex.h"

namespace tovaki::utils {

uint32_t Fnv1Hash32(std::string_view key) {
  uint32_t hash = 2166136261u;
  for (char c : key) {
    hash *= 16777619u;
    // Without the cast, a byte above 0x7F could sign-extend and flip the upper 24 bits too.
    hash ^= static_cast<unsigned char>(c);
  }
  return hash;
}

size_t HashLockIndex(std::string_view key) { return Fnv1Hash32(key) % kHashLockCount; }

HashLocks::Held::~Held() {
  // A moved-from Held has an empty list, so its destructor unlocks nothing.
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
    locks_[index].mutex.lock();
    held.locked_.push_back(&locks_[index].mutex);
  }
  return held;
}

HashLockWindow::~HashLockWindow() {
  while (!sets_.empty()) ReleaseOldest();
}

bool HashLockWindow::TryAdd(std::span<const std::string> keys) {
  std::array<bool, kHashLockCount> wanted{};
  for (const std::string& key : keys) wanted[HashLockIndex(key)] = true;
  int highest = -1;
  for (size_t index = 0; index < kHashLockCount; ++index) {
    if (holders_[index] > 0) highest = static_cast<int>(index);
  }
  std::vector<size_t> taken;
  for (size_t index = 0; index < kHashLockCount; ++index) {
    if (!wanted[index] || holders_[index] > 0) continue;
    std::mutex& lock = table_.locks_[index].mutex;
    if (static_cast<int>(index) > highest) {
      lock.lock();
      highest = static_cast<int>(index);
    } else if (!lock.try_lock()) {
      for (auto undo = taken.rbegin(); undo != taken.rend(); ++undo)
        table_.locks_[*undo].mutex.unlock();
      return false;
    }
    taken.push_back(index);
  }
  for (size_t index = 0; index < kHashLockCount; ++index) holders_[index] += wanted[index];
  sets_.push_back(wanted);
  return true;
}

void HashLockWindow::ReleaseOldest() {
  if (sets_.empty()) return;
  const std::array<bool, kHashLockCount> oldest = sets_.front();
  sets_.erase(sets_.begin());
  for (size_t index = kHashLockCount; index-- > 0;) {
    if (oldest[index] && --holders_[index] == 0) table_.locks_[index].mutex.unlock();
  }
}

}  // namespace tovaki::utils
