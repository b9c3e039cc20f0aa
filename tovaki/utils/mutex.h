// A fixed table of locks chosen by hashing a key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace tovaki::utils {

// Number of locks in the table behind HashLock.
inline constexpr size_t kHashLockCount = 32;

// The 32-bit FNV-1 hash of the bytes of `key`: from 2166136261, each byte multiplies by 16777619
// modulo 2^32 and is then combined by exclusive or.
uint32_t Fnv1Hash32(std::string_view key);

// The position in the lock table of the lock for `key`: Fnv1Hash32(key) % kHashLockCount.
size_t HashLockIndex(std::string_view key);

// The table of kHashLockCount locks; the application context holds the one table of a running
// program, which the image cache, the cover download and the picture downloads share.
class HashLocks {
 public:
  // The lock of the table at HashLockIndex(key): always the same lock for the same key, shared by
  // unrelated keys now and then. Callers lock and unlock the lock themselves. Safe from any
  // thread.
  std::mutex& HashLock(std::string_view key) { return locks_[HashLockIndex(key)]; }

 private:
  std::array<std::mutex, kHashLockCount> locks_;
};

}  // namespace tovaki::utils
