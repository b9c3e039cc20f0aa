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

// One key always reaches one lock, from any thread; keys of one stripe share it, others do not.
TEST(HashLockTest, KeysOfOneStripeShareOneLock) {
  HashLocks table;
  const std::string key = "https://storage1.example.org$tobeimg/cover.jpg";
  std::mutex* from_thread = nullptr;
  std::thread([&] { from_thread = &table.HashLock(key); }).join();
  EXPECT_EQ(from_thread, &table.HashLock(key));
  EXPECT_EQ(&table.HashLock(std::string(key)), &table.HashLock(key));

  std::string same_stripe = "key0";
  for (int i = 1; HashLockIndex(same_stripe) != HashLockIndex(""); ++i) {
    same_stripe = "key" + std::to_string(i);
  }
  EXPECT_EQ(&table.HashLock(""), &table.HashLock(same_stripe));
  EXPECT_NE(&table.HashLock(""), &table.HashLock("a"));
}

TEST(HashLockTest, KeysSpreadOverAllThirtyTwoLocks) {
  HashLocks table;
  std::set<std::mutex*> locks;
  for (int i = 0; i < 1000; ++i) locks.insert(&table.HashLock("server$" + std::to_string(i)));
  EXPECT_EQ(locks.size(), 32u);
}

}  // namespace
}  // namespace tovaki::utils
