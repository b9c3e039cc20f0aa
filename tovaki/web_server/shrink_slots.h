// Bounds the pictures the server shrinks at once. A picture decoded at full size takes hundreds of
// megabytes; without a bound, a burst of page requests of different widths decodes them all
// together and the memory never comes back.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tovaki::web_server {

class ShrinkSlots {
 public:
  // How many shrinks run at once in the whole server.
  static constexpr int kSlots = 2;
  // The pixels (4 bytes each) the shrinks running at once may hold together; a shrink that needs
  // more runs alone.
  static constexpr uint64_t kPixelBudget = 40'000'000;

  ShrinkSlots();
  ~ShrinkSlots();
  ShrinkSlots(const ShrinkSlots&) = delete;
  ShrinkSlots& operator=(const ShrinkSlots&) = delete;

  // One slot, held until destroyed. Move-only.
  class Held {
   public:
    Held(Held&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)),
          slot_(other.slot_),
          pixels_(other.pixels_) {}
    Held& operator=(Held&&) = delete;
    ~Held();

    // Runs `work` on the slot's own thread and returns once it has run, throwing what it threw. The
    // pictures decoded there are allocated from that thread's memory alone, which is given back
    // after a burst: memory freed on a connection's thread would stay with that thread.
    void Run(const std::function<void()>& work);

   private:
    friend class ShrinkSlots;
    Held(ShrinkSlots* slots, int slot, uint64_t pixels)
        : slots_(slots), slot_(slot), pixels_(pixels) {}
    ShrinkSlots* slots_;
    int slot_;
    uint64_t pixels_;
  };

  // A slot for a shrink that holds `pixels` at its peak, once one is free and the budget allows
  // within `wait`; nothing when that does not happen in time. When the last slot in use is given
  // back, the memory the shrinks freed is handed back to the system. Thread-safe.
  std::optional<Held> Take(uint64_t pixels, std::chrono::milliseconds wait);

 private:
  // A thread that runs one piece of work at a time for the holder of its slot.
  class Worker {
   public:
    Worker();
    ~Worker();
    void Run(const std::function<void()>& work);

   private:
    std::mutex mutex_;  // guards the three below
    std::condition_variable changed_;
    const std::function<void()>* work_ = nullptr;  // set while work waits or runs
    std::exception_ptr failure_;                   // what the last work threw
    bool stop_ = false;
    std::thread thread_;
  };

  void Give(int slot, uint64_t pixels);

  std::mutex mutex_;  // guards the three below; never held while memory is returned
  std::condition_variable freed_;
  std::array<bool, kSlots> busy_{};
  int in_use_ = 0;
  uint64_t pixels_in_use_ = 0;
  std::array<std::unique_ptr<Worker>, kSlots> workers_;
};

}  // namespace tovaki::web_server
