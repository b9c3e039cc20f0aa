/*
 * Reads the system clock, whose value can go backwards when the time is adjusted.
 */
#include "tovaki/utils/time.h"

#include <chrono>

namespace tovaki::utils {

int64_t Timestamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

}  // namespace tovaki::utils
