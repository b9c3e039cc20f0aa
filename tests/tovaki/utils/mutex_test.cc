#include "tovaki/utils/mutex.h"

#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tovaki::utils {
namespace {

TEST(HashLockTest, Fnv1HashOfKnownKeys) {
  const struct {
    std::string key;
    uint32_t hash;
    size_t index;
  } cases[] = {
      {"", 2166136261u, 5},
      {"a", 0x050c5d7eu, 30},
      {"foobar", 0x31f0b262u, 2},
      // Bytes above 0x7f combine as unsigned values.
      {"\xff", (2166136261u * 16777619u) ^ 0xffu, ((2166136261u * 16777619u) ^ 0xffu) % 32},
      {"https://storage1.example.org$tobeimg/cover.jpg", 0x41ab30aeu, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Fnv1Hash32(c.key), c.hash);
    EXPECT_EQ(HashLockIndex(c.key), c.index);
  }
}

TEST(HashLockTest, SameKeySameLockAcrossThreads) {
  const std::string key = "https://storage1.example.org$tobeimg/cover.jpg";
  std::mutex* from_thread = nullptr;
  std::thread([&] { from_thread = &HashLock(key); }).join();
  EXPECT_EQ(from_thread, &HashLock(key));
  EXPECT_EQ(&HashLock(std::string(key)), &HashLock(key));
}

TEST(HashLockTest, KeysSpreadOverAllThirtyTwoLocks) {
  std::set<std::mutex*> locks;
  for (int i = 0; i < 1000; ++i) locks.insert(&HashLock("server$" + std::to_string(i)));
  EXPECT_EQ(locks.size(), kHashLockCount);
}

TEST(HashLockTest, EmptyKeyTakesLockFive) {
  EXPECT_EQ(HashLockIndex(""), 5u);
  // Another key of the same position gets the very same lock.
  std::string same_position = "key0";
  for (int i = 1; HashLockIndex(same_position) != 5; ++i) same_position = "key" + std::to_string(i);
  EXPECT_EQ(&HashLock(""), &HashLock(same_position));
  EXPECT_NE(&HashLock(""), &HashLock("a"));
}

TEST(HashLockTest, LockIsUsableFromAnotherThread) {
  std::mutex& lock = HashLock("shared key");
  lock.lock();
  bool acquired_elsewhere = true;
  std::thread([&] { acquired_elsewhere = HashLock("shared key").try_lock(); }).join();
  lock.unlock();
  EXPECT_FALSE(acquired_elsewhere);
}

}  // namespace
}  // namespace tovaki::utils
