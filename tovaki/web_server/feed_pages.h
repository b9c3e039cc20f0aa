// The catalogue's acquisition feed pages as last encoded, kept between requests until the library
// is written, as the shelf of "/allDownloads.json" is: a page of 50 entries costs two queries an
// entry to encode.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tovaki::web_server {

class FeedPages {
 public:
  // How many pages are kept; the one used longest ago goes first.
  static constexpr size_t kCapacity = 16;

  // The body kept under `key` when it was encoded at library generation `generation`, or null.
  // Thread-safe.
  std::shared_ptr<const std::string> Find(std::string_view key, uint64_t generation);
  // Keeps `body`, encoded from the library as of `generation`, under `key`. Thread-safe.
  void Keep(std::string key, uint64_t generation, std::shared_ptr<const std::string> body);

 private:
  struct Kept {
    std::string key;
    uint64_t generation = 0;
    std::shared_ptr<const std::string> body;
  };
  std::mutex mutex_;      // guards `kept_`, held for list work only
  std::list<Kept> kept_;  // last used first
};

}  // namespace tovaki::web_server
