// Sending values in the order they were queued, with no lock held while sending.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace tovaki {

// Hands queued values to a send function in the order they were queued, on whichever queuing
// thread gets there first, one at a time, and never while a lock of the queue (or of the callers)
// is held: a slow send delays the values behind it, never the threads that queue them. Threads
// that must keep an order among themselves queue under their own lock and flush after it.
// Thread-safe.
template <typename T>
class OrderedSender {
 public:
  explicit OrderedSender(std::function<void(const T&)> send) : send_(std::move(send)) {}

  void Queue(T value) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(value));
  }

  // Sends everything queued, unless another thread is sending already: that one then sends what
  // this one queued too. Call with no lock held.
  void Flush() {
    std::unique_lock lock(mutex_);
    if (sending_) return;
    sending_ = true;
    while (!queued_.empty()) {
      T value = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      try {
        send_(value);
      } catch (...) {
        lock.lock();
        sending_ = false;
        throw;
      }
      lock.lock();
    }
    sending_ = false;
  }

 private:
  const std::function<void(const T&)> send_;
  std::mutex mutex_;
  std::deque<T> queued_;
  bool sending_ = false;
};

}  // namespace tovaki
