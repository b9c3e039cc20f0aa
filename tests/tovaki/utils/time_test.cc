/*
 * Takes the system clock in milliseconds before and after one Timestamp() call; the result must
 * lie between the two readings, both ends included.
 */
#include "tovaki/utils/time.h"

#include <chrono>

#include <gtest/gtest.h>

namespace tovaki::utils {
namespace {

int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(TimestampTest, IsTheCurrentTimeInMilliseconds) {
  const int64_t before = SystemMillis();
  const int64_t now = Timestamp();
  const int64_t after = SystemMillis();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace tovaki::utils
