// Waiting in tests: for a condition to hold, for another thread's signal, for the clock to move
// past a stamp, for a child process to end. Every wait has a deadline and says when it passed, so
// that a fault fails the test with what it waited for instead of hanging it, and none waits for a
// fixed time, so that a busy machine only makes a test slower.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/base/time.h"

namespace tovaki::testing {

// How long a test waits for what should follow at once on an idle machine: generous, as the
// suites of several developers may share the machine.
inline constexpr std::chrono::seconds kPatience{30};

// Evaluates `condition` on the calling thread at once and then every `step` until it returns
// true; returns true as soon as it does, false when it still does not at `limit` (it is evaluated
// once more at the deadline). Report the failure with what was awaited:
// `ASSERT_TRUE(WaitUntil(...)) << "..."`.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience,
               std::chrono::microseconds step = std::chrono::milliseconds(2));

// WaitUntil for test support code, whose failures are exceptions: throws std::runtime_error
// "timed out after <limit> waiting for <what>" when `condition` does not hold by `limit`.
void AwaitOrThrow(const std::function<bool()>& condition, std::string_view what,
                  std::chrono::milliseconds limit = kPatience,
                  std::chrono::microseconds step = std::chrono::milliseconds(2));

// A one-shot signal between threads: once Release() has been called, every Wait() returns true
// at once. A test releases a handler it holds with one, and a handler tells the test it has been
// entered with another. Thread-safe.
class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Releases every waiter, now and later. Calling it again does nothing.
  void Release();
  bool released() const;
  // Waits until Release() has been called; false when it has not been within `limit`.
  bool Wait(std::chrono::milliseconds limit = kPatience) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool released_ = false;
};

// Returns once the wall clock (platform::Time::Now()) reads later than `instant` + `span`, so that
// a stamp the program takes afterwards is later than that: what was saved at `instant` with a
// lifetime of `span` has expired. Throws std::runtime_error when that has not happened within
// kPatience (a clock set back meanwhile).
void WaitForClockPast(const platform::Time& instant, std::chrono::nanoseconds span = {});
// WaitForClockPast(now): a stamp taken after the call is later than every stamp taken before it.
void WaitForClockToMove();

// Waits until the child process `pid` has ended and reaps it, storing its wait status in `status`
// when given; true also when `pid` is no longer a child of this process (reaped elsewhere), false
// when it is still running at `limit`.
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr);

// Whether the thread `tid` of this process (once another thread has set it from 0) sleeps on a
// futex, waiting for a lock or a condition, in several looks in a row before `limit` passes.
bool WaitUntilBlocked(const std::atomic<pid_t>& tid, std::chrono::milliseconds limit = kPatience);
// Whether every thread of the process `pid` sleeps (none runs or is ready to) in several looks in
// a row before `limit` passes: the process has done all it can with what it has been given.
bool WaitUntilAsleep(pid_t pid, std::chrono::milliseconds limit = kPatience);

}  // namespace tovaki::testing
