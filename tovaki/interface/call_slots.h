// The bound on the method calls the interface runs at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tovaki::interface {

// Counts the calls running and waiting. Thread-safe.
class CallSlots {
 public:
  CallSlots(size_t running, size_t waiting) : max_running_(running), max_waiting_(waiting) {}

  // Takes a running slot, waiting in line while all are taken; false, at once, when the waiting
  // line is full too.
  bool Acquire();
  // Gives back a slot Acquire took.
  void Release();

 private:
  const size_t max_running_;
  const size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t running_ = 0;
  size_t waiting_ = 0;
};

// Holds a slot of `slots` from Acquire to the end of its scope.
class CallSlot {
 public:
  explicit CallSlot(CallSlots& slots) : slots_(slots), held_(slots.Acquire()) {}
  ~CallSlot() {
    if (held_) slots_.Release();
  }
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  bool held() const { return held_; }

 private:
  CallSlots& slots_;
  const bool held_;
};

}  // namespace tovaki::interface
