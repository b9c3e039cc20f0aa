#include "tovaki/web_server/shrink_slots.h"

#include <malloc.h>

namespace tovaki::web_server {

ShrinkSlots::Held::~Held() {
  if (slots_ != nullptr) slots_->Give();
}

std::optional<ShrinkSlots::Held> ShrinkSlots::Take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait_for(lock, wait, [&] { return in_use_ < kSlots; })) return std::nullopt;
  ++in_use_;
  return Held(this);
}

void ShrinkSlots::Give() {
  bool last;
  {
    std::lock_guard lock(mutex_);
    last = --in_use_ == 0;
  }
  freed_.notify_one();
  // The decoded pixels were freed into the connection threads' malloc arenas, which keep them
  // for reuse: once the burst is over, give them back.
  if (last) ::malloc_trim(0);
}

}  // namespace tovaki::web_server
