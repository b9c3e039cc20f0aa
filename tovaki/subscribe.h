// The subscriptions' update runs: what they share with the application context that holds them.
//
// A run works on the thread of the call that started it; the context holds the one
// SubscriptionUpdates through which every run pauses, so that the context can end the runs under
// way and refuse new ones when it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tovaki {

// How update runs pace themselves.
struct SubscriptionOptions {
  // The pause after each request for a subscription's details.
  std::chrono::milliseconds pause = std::chrono::seconds(1);
};

// Whether a run refreshes only the subscriptions due (not refreshed for more than a day) or all.
enum class UpdateScope { kDue, kAll };

class SubscriptionUpdates {
 public:
  explicit SubscriptionUpdates(SubscriptionOptions options) : options_(options) {}
  // Stop().
  ~SubscriptionUpdates() { Stop(); }
  SubscriptionUpdates(const SubscriptionUpdates&) = delete;
  SubscriptionUpdates& operator=(const SubscriptionUpdates&) = delete;

  // The hold of one run under way; Stop() waits until every hold is released.
  class Run {
   public:
    ~Run();
    Run(Run&& other) noexcept : updates_(other.updates_) { other.updates_ = nullptr; }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    Run& operator=(Run&&) = delete;

    // Waits the pause of the options; false, at once, when Stop() asked the runs to end.
    bool Pause();
    // Whether Stop() asked the runs to end.
    bool Stopped() const;

   private:
    friend class SubscriptionUpdates;
    explicit Run(SubscriptionUpdates* updates) : updates_(updates) {}
    SubscriptionUpdates* updates_;
  };

  // The hold of a new run, or none once Stop() has run. Any thread.
  std::optional<Run> Begin();

  // Ends the pauses of the runs under way, refuses new runs and waits until every run has let go
  // of its hold (a request already sent finishes first). Any thread but a run's own.
  void Stop();

 private:
  const SubscriptionOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  int runs_ = 0;
};

}  // namespace tovaki
