#include "tovaki/web_server/feed_pages.h"

#include <utility>

namespace tovaki::web_server {

std::shared_ptr<const std::string> FeedPages::Find(std::string_view key, uint64_t generation) {
  std::lock_guard guard(mutex_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->key == key) {
      if (it->generation != generation) return nullptr;
      kept_.splice(kept_.begin(), kept_, it);
      return kept_.front().body;
    }
  }
  return nullptr;
}

void FeedPages::Keep(std::string key, uint64_t generation,
                     std::shared_ptr<const std::string> body) {
  std::lock_guard guard(mutex_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->key == key) {
      if (it->generation > generation) return;  // never replace a newer encoding by an older one
      kept_.erase(it);
      break;
    }
  }
  kept_.push_front({std::move(key), generation, std::move(body)});
  if (kept_.size() > kCapacity) kept_.pop_back();
}

}  // namespace tovaki::web_server
