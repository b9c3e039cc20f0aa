/*
 * Limits how many jobs run at once and how many pixels they hold together. Take waits for room and
 * returns a Held, whose Run hands work to its slot's worker thread and blocks until it is done;
 * the Held's destructor gives the slot and pixels back and wakes the waiters.
 */
#include "tovaki/web_server/shrink_slots.h"

#include <malloc.h>

#include <exception>

namespace tovaki::web_server {

ShrinkSlots::Worker::Worker() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stop_ || work_ != nullptr; });
      if (work_ == nullptr) return;
      try {
        (*work_)();
      } catch (...) {
        failure_ = std::current_exception();  // rethrown on the holder's thread
      }
      work_ = nullptr;
      changed_.notify_all();
    }
  });
}

ShrinkSlots::Worker::~Worker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ShrinkSlots::Worker::Run(const std::function<void()>& work) {
  std::unique_lock lock(mutex_);
  // A pointer is enough, since this call does not return before the worker has set work_ back to
  // null.
  work_ = &work;
  changed_.notify_all();
  changed_.wait(lock, [&] { return work_ == nullptr; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

ShrinkSlots::ShrinkSlots() {
  for (auto& worker : workers_) worker = std::make_unique<Worker>();
}

ShrinkSlots::~ShrinkSlots() = default;

ShrinkSlots::Held::~Held() {
  if (slots_ != nullptr) slots_->Give(slot_, pixels_);
}

void ShrinkSlots::Held::Run(const std::function<void()>& work) {
  slots_->workers_[size_t(slot_)]->Run(work);
}

std::optional<ShrinkSlots::Held> ShrinkSlots::Take(uint64_t pixels,
                                                   std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  auto fits = [&] {
    // With nothing in use a job of any size fits, even UINT64_MAX pixels. While it runs,
    // pixels_in_use_ exceeds the budget, so the middle test refuses others before the subtraction
    // could wrap around.
    return in_use_ == 0 || (in_use_ < kSlots && pixels_in_use_ <= kPixelBudget &&
                            pixels <= kPixelBudget - pixels_in_use_);
  };
  if (!freed_.wait_for(lock, wait, fits)) return std::nullopt;
  int slot = 0;
  while (busy_[size_t(slot)]) ++slot;
  busy_[size_t(slot)] = true;
  ++in_use_;
  pixels_in_use_ += pixels;
  return Held(this, slot, pixels);
}

void ShrinkSlots::Give(int slot, uint64_t pixels) {
  bool last;
  {
    std::lock_guard lock(mutex_);
    busy_[size_t(slot)] = false;
    --in_use_;
    pixels_in_use_ -= pixels;
    last = in_use_ == 0;
  }
  freed_.notify_all();
  // The freed pictures stay with the workers' memory for reuse: once the burst is over, give
  // them back to the system.
  if (last) ::malloc_trim(0);
}

}  // namespace tovaki::web_server
