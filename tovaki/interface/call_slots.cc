/*
 * Admits calls under one mutex: Acquire takes a slot, waits for one or refuses, and Release lowers
 * the count, then wakes one waiter after unlocking.
 */
#include "tovaki/interface/call_slots.h"

namespace tovaki::interface {

bool CallSlots::Acquire() {
  std::unique_lock lock(mutex_);
  if (running_ < max_running_ && waiting_ == 0) {
    ++running_;
    return true;
  }
  if (waiting_ >= max_waiting_) return false;
  ++waiting_;
  freed_.wait(lock, [&] { return running_ < max_running_; });
  --waiting_;
  ++running_;
  return true;
}

void CallSlots::Release() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  freed_.notify_one();
}

}  // namespace tovaki::interface
