/*
 * Turns conditions into waits with a deadline. WaitUntil() is the polling loop beneath the clock,
 * child-process and thread-state waits, and AwaitOrThrow() turns its false into an exception;
 * Latch sleeps on a condition variable instead. The thread-state waits read /proc and need several
 * positive looks in succession.
 */
#include "tests/support/wait.h"

#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

namespace tovaki::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Whole seconds are shortened: 30000 ms gives "30 s", while 1500 ms stays "1500 ms".
std::string Duration(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Looks at a condition until it has held in several looks in a row, so that a state passed
// through on the way does not count.
bool HoldsInLooksInARow(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  int looks = 0;
  return WaitUntil(
      [&] {
        // A single false look starts the count again: after four true looks and a false one, five
        // more are needed.
        looks = condition() ? looks + 1 : 0;
        return looks >= 5;
      },
      limit);
}

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::microseconds step) {
  // The deadline is on the steady clock, so setting the wall clock neither shortens nor prolongs a
  // wait.
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  // The last sleep may overrun the deadline, so a condition that came true meanwhile still counts;
  // a limit of zero gives exactly one look.
  return condition();
}

void AwaitOrThrow(const std::function<bool()>& condition, std::string_view what,
                  std::chrono::milliseconds limit, std::chrono::microseconds step) {
  if (!WaitUntil(condition, limit, step)) {
    throw std::runtime_error("timed out after " + Duration(limit) + " waiting for " +
                             std::string(what));
  }
}

void Latch::Release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool Latch::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

bool Latch::Wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping and after each wakeup, so an earlier Release() is not
  // missed and a spurious wakeup does not end the wait.
  return changed_.wait_for(lock, limit, [&] { return released_; });
}

void WaitForClockPast(const platform::Time& instant, std::chrono::nanoseconds span) {
  const platform::Time until =
      platform::Time::FromUnix(instant.UnixSeconds(), instant.Nanos() + span.count());
  // An equal reading is not enough, since two stamps taken within one clock tick can be the same.
  AwaitOrThrow([&] { return platform::Time::Now().CompareInstant(until) > 0; },
               "the clock to pass " + until.DatabaseText(), kPatience,
               std::chrono::microseconds(50));
}

void WaitForClockToMove() { WaitForClockPast(platform::Time::Now()); }

bool WaitForExit(pid_t pid, std::chrono::milliseconds limit, int* status) {
  return WaitUntil(
      [&] {
        int ended = 0;
        pid_t done = waitpid(pid, &ended, WNOHANG);
        // The status is stored only when this call reaped the child; on ECHILD the caller's value
        // stays as it was.
        if (done == pid && status) *status = ended;
        return done == pid || (done < 0 && errno == ECHILD);
      },
      limit, std::chrono::milliseconds(5));
}

bool WaitUntilBlocked(const std::atomic<pid_t>& tid, std::chrono::milliseconds limit) {
  return HoldsInLooksInARow(
      [&] {
        // Until the thread has published its id, each look counts as not blocked.
        if (tid == 0) return false;
        std::ifstream wchan("/proc/self/task/" + std::to_string(tid.load()) + "/wchan");
        std::string where;
        std::getline(wchan, where);
        return where.find("futex") != std::string::npos;
      },
      limit);
}

bool WaitUntilAsleep(pid_t pid, std::chrono::milliseconds limit) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  return HoldsInLooksInARow(
      [&] {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
          std::ifstream in(task.path() / "stat");
          std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses itself.
          size_t name_end = stat.rfind(')');
          if (name_end == std::string::npos || name_end + 2 >= stat.size()) continue;  // ended
          char state = stat[name_end + 2];
          // One running or runnable thread is enough to fail the whole look.
          if (state == 'R') return false;
        }
        // A task folder that cannot be opened, as when the process is gone, does not pass for a
        // sleeping process.
        return !error;
      },
      limit);
}

}  // namespace tovaki::testing
