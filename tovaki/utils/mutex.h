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
  std::mutex& HashLock(std::string_view key) { return locks_[HashLockIndex(key)].mutex; }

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
  friend class HashLockWindow;
  [[nodiscard]] Held LockIndexes(const std::array<bool, kHashLockCount>& wanted);

  // Each lock on a cache line of its own: callers holding neighbouring locks on other threads
  // would otherwise pass the line between their cores on every lock and unlock.
  struct alignas(64) PaddedMutex {
    std::mutex mutex;
  };
  std::array<PaddedMutex, kHashLockCount> locks_;
};

// The table's locks of a run of key sets held by one thread, where a set is added while earlier
// ones are still held and the oldest is let go first; a lock that several held sets share is
// taken once. It waits only for locks above every one it holds, and merely tries the others, so
// it keeps the table order's promise. One thread uses a window, from its making to its end.
class HashLockWindow {
 public:
  explicit HashLockWindow(HashLocks& table) : table_(table) {}
  HashLockWindow(const HashLockWindow&) = delete;
  HashLockWindow& operator=(const HashLockWindow&) = delete;
  ~HashLockWindow();

  // Adds the set of `keys` and returns true; or returns false, having taken nothing, when a lock
  // it would have to wait for lies below one already held. With no set held it always succeeds.
  [[nodiscard]] bool TryAdd(std::span<const std::string> keys);
  // Lets go of the oldest set held; of its locks, those a later set shares stay held. Nothing
  // when no set is held.
  void ReleaseOldest();
  // How many sets are held.
  size_t sets() const { return sets_.size(); }

 private:
  HashLocks& table_;
  std::array<int, kHashLockCount> holders_{};           // how many held sets need each lock
  std::vector<std::array<bool, kHashLockCount>> sets_;  // oldest first
};

}  // namespace tovaki::utils
