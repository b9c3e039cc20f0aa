// Bounds how many pictures the server shrinks at once. A picture decoded at full size takes
// hundreds of megabytes; without a bound, a burst of page requests of different widths decodes
// them all together and the memory never comes back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace tovaki::web_server {

class ShrinkSlots {
 public:
  // How many shrinks run at once in the whole server.
  static constexpr int kSlots = 2;

  // One slot, held until destroyed. Move-only.
  class Held {
   public:
    Held(Held&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class ShrinkSlots;
    explicit Held(ShrinkSlots* slots) : slots_(slots) {}
    ShrinkSlots* slots_;
  };

  // A slot, once one is free within `wait`; nothing when none frees up in time. When the last
  // slot in use is given back, the memory the shrinks freed is handed back to the system.
  // Thread-safe.
  std::optional<Held> Take(std::chrono::milliseconds wait);

 private:
  void Give();

  std::mutex mutex_;  // guards `in_use_`; never held while memory is returned
  std::condition_variable freed_;
  int in_use_ = 0;
};

}  // namespace tovaki::web_server
