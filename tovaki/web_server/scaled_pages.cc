/*
 * Keeps the list in order of last use: Find moves a hit to the front, and Keep adds there, then
 * drops from the back until both limits hold.
 */
#include "tovaki/web_server/scaled_pages.h"

namespace tovaki::web_server {

std::shared_ptr<const std::string> ScaledPages::Find(const Key& key) {
  std::lock_guard guard(mutex_);
  for (auto it = pages_.begin(); it != pages_.end(); ++it) {
    if (it->first == key) {
      pages_.splice(pages_.begin(), pages_, it);
      return pages_.front().second;
    }
  }
  return nullptr;
}

void ScaledPages::Keep(Key key, std::shared_ptr<const std::string> jpeg) {
  // A picture over the whole byte budget would push out every other page and then itself.
  if (jpeg->size() > kCapacityBytes) return;
  std::lock_guard guard(mutex_);
  for (auto it = pages_.begin(); it != pages_.end(); ++it) {
    if (it->first == key) {
      bytes_ -= it->second->size();
      pages_.erase(it);
      break;
    }
  }
  bytes_ += jpeg->size();
  pages_.emplace_front(std::move(key), std::move(jpeg));
  while (pages_.size() > kCapacity || bytes_ > kCapacityBytes) {
    bytes_ -= pages_.back().second->size();
    pages_.pop_back();
  }
}

}  // namespace tovaki::web_server
