#include "tovaki/utils/mutex.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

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

// The `nth` (from 0) key of the form "server$<n>" whose lock is the table's lock at `index`.
std::string KeyOfStripe(size_t index, int nth = 0) {
  for (int i = 0;; ++i) {
    std::string key = "server$" + std::to_string(i);
    if (HashLockIndex(key) == index && nth-- == 0) return key;
  }
}

// The indexes of the locks that another thread finds taken.
std::set<size_t> TakenStripes(HashLocks& table) {
  std::set<size_t> taken;
  std::thread([&] {
    for (size_t index = 0; index < kHashLockCount; ++index) {
      std::mutex& lock = table.HashLock(KeyOfStripe(index));
      if (lock.try_lock()) {
        lock.unlock();
      } else {
        taken.insert(index);
      }
    }
  }).join();
  return taken;
}

// Keys that share a lock take it once (a second lock() by the same thread would never return);
// the group lets go of everything when it goes.
TEST(HashLockTest, AGroupHoldsEachLockOfItsKeysOnceUntilItGoes) {
  HashLocks table;
  const std::vector<std::string> keys = {KeyOfStripe(7), KeyOfStripe(3), KeyOfStripe(7, 1),
                                         KeyOfStripe(30)};
  {
    auto held = table.LockKeys(keys);
    EXPECT_EQ(TakenStripes(table), (std::set<size_t>{3, 7, 30}));
    auto moved = std::move(held);
    EXPECT_EQ(TakenStripes(table), (std::set<size_t>{3, 7, 30}));
  }
  EXPECT_EQ(TakenStripes(table), std::set<size_t>{});
  {
    auto all = table.LockAll();
    EXPECT_EQ(TakenStripes(table).size(), kHashLockCount);
  }
  EXPECT_EQ(TakenStripes(table), std::set<size_t>{});
}

// Overlapping sets share their common lock; letting go of the older keeps what the newer needs.
// A lock below one held that another thread has is not waited for: the add fails and takes
// nothing, and succeeds once the window holds nothing.
TEST(HashLockTest, AWindowHoldsOverlappingSetsAndNeverWaitsOutOfOrder) {
  HashLocks table;
  {
    HashLockWindow window(table);
    ASSERT_TRUE(window.TryAdd(std::vector{KeyOfStripe(5), KeyOfStripe(20)}));
    ASSERT_TRUE(window.TryAdd(std::vector{KeyOfStripe(20, 1), KeyOfStripe(2), KeyOfStripe(25)}));
    EXPECT_EQ(window.sets(), 2u);
    EXPECT_EQ(TakenStripes(table), (std::set<size_t>{2, 5, 20, 25}));
    window.ReleaseOldest();
    EXPECT_EQ(TakenStripes(table), (std::set<size_t>{2, 20, 25}));

    // Another thread holds lock 10 until told to let go, and then until this thread waits for it.
    std::mutex& lower = table.HashLock(KeyOfStripe(10));
    testing::Latch taken, let_go;
    std::atomic<pid_t> tester = gettid();
    std::thread holder([&] {
      std::lock_guard hold(lower);
      taken.Release();
      EXPECT_TRUE(let_go.Wait());
      EXPECT_TRUE(testing::WaitUntilBlocked(tester)) << "the add did not wait for the lock";
    });
    EXPECT_TRUE(taken.Wait());
    EXPECT_FALSE(window.TryAdd(std::vector{KeyOfStripe(30), KeyOfStripe(10)}));
    EXPECT_EQ(TakenStripes(table), (std::set<size_t>{2, 10, 20, 25}));
    window.ReleaseOldest();
    EXPECT_EQ(window.sets(), 0u);
    let_go.Release();
    EXPECT_TRUE(window.TryAdd(std::vector{KeyOfStripe(30), KeyOfStripe(10)}));
    holder.join();
    EXPECT_EQ(TakenStripes(table), (std::set<size_t>{10, 30}));
  }
  EXPECT_EQ(TakenStripes(table), std::set<size_t>{});
}

TEST(HashLockTest, KeysSpreadOverAllThirtyTwoLocks) {
  HashLocks table;
  std::set<std::mutex*> locks;
  for (int i = 0; i < 1000; ++i) locks.insert(&table.HashLock("server$" + std::to_string(i)));
  EXPECT_EQ(locks.size(), 32u);
}

}  // namespace
}  // namespace tovaki::utils
