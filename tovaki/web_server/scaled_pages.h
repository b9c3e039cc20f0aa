// The last few pictures the catalogue shrank for a reader, kept so that a page asked for again
// (readers fetch ahead and then show, or go back one page) is sent without decoding it anew.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tovaki::web_server {

class ScaledPages {
 public:
  // One picture file as it was when shrunk, and the width it was shrunk to.
  struct Key {
    std::string path;  // relative to the download folder
    int width = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;
    bool operator==(const Key&) const = default;
  };

  // How many shrunk pictures are kept, and how many bytes in all; the one used longest ago goes
  // first. Pages shrunk for big screens are megabytes each, and a burst of them must not stay.
  static constexpr size_t kCapacity = 8;
  static constexpr size_t kCapacityBytes = 16 << 20;

  // The JPEG kept under `key`, or null. Thread-safe.
  std::shared_ptr<const std::string> Find(const Key& key);
  // Keeps `jpeg` under `key`, replacing what it held. Thread-safe.
  void Keep(Key key, std::shared_ptr<const std::string> jpeg);

 private:
  std::mutex mutex_;  // guards the two below, held for list work only
  size_t bytes_ = 0;  // of the pages kept
  std::list<std::pair<Key, std::shared_ptr<const std::string>>> pages_;  // last used first
};

}  // namespace tovaki::web_server
