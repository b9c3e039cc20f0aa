// A fixed table of locks chosen by hashing a key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

  // Several locks of the table held together, released on destruction.
  class Held {
   public:
    Held(Held&&) noexcept = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class HashLocks;
    Held() = default;
    std::vector<std::mutex*> locked_;  // in the order taken
  };

  // Locks the lock of every key in `keys`, each lock once, in table order. A holder of one lock
  // of the table never waits for anything while holding it but other kinds of locks, so taking
  // several in one fixed order cannot deadlock with it nor with another caller of these. Any
  // thread.
  [[nodiscard]] Held LockKeys(std::span<const std::string> keys);
  // Locks every lock of the table, in table order, as LockKeys. Any thread.
  [[nodiscard]] Held LockAll();

 private:
  [[nodiscard]] Held LockIndexes(const std::array<bool, kHashLockCount>& wanted);

  std::array<std::mutex, kHashLockCount> locks_;
};

}  // namespace tovaki::utils
