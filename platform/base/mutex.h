// A mutex, its scoped lock and a condition variable that the thread-safety analysis follows
// (std::mutex carries no annotations).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/base/thread_annotations.h"

namespace platform {

// A non-recursive mutex. lock() and unlock() let std::lock_guard and std::unique_lock hold it
// where the analysis need not follow; code that it follows holds it through MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction, but between an Unlock() and the next Lock().
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex up for a while, as for work that must not hold it.
  void Unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  // Takes it again.
  void Lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// A condition variable over a Mutex the caller holds. The waits give the mutex up while they
// sleep and hold it again when they return; `done` runs with it held, so a lambda that reads
// guarded state says so with REQUIRES(mutex).
class CondVar {
 public:
  // Waits until done() is true.
  template <typename Predicate>
  void Wait(Mutex& mutex, Predicate done) REQUIRES(mutex) {
    std::unique_lock lock(mutex.mutex_, std::adopt_lock);
    condition_.wait(lock, done);
    lock.release();
  }
  // Waits until done() is true or `deadline` has come; returns done().
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(Mutex& mutex, std::chrono::time_point<Clock, Duration> deadline, Predicate done)
      REQUIRES(mutex) {
    std::unique_lock lock(mutex.mutex_, std::adopt_lock);
    const bool result = condition_.wait_until(lock, deadline, done);
    lock.release();
    return result;
  }

  // Waits until done() is true or `limit` has passed; returns done().
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(Mutex& mutex, std::chrono::duration<Rep, Period> limit, Predicate done)
      REQUIRES(mutex) {
    return WaitUntil(mutex, std::chrono::steady_clock::now() + limit, std::move(done));
  }

  void NotifyOne() { condition_.notify_one(); }
  void NotifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace platform
