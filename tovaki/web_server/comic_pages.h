// The pictures of the comics a reader is paging through, in reading order, kept between requests
// until the library is written, so that a page is found without querying the library again.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "tovaki/database/comic_center/comic_download.h"

namespace tovaki::web_server {

class ComicPages {
 public:
  // One page of a comic's stream.
  struct Page {
    std::string local_path;  // relative to the download folder; empty while not downloaded
    int32_t width = 0;       // as stored; 0 when unknown
  };
  using Pages = std::vector<Page>;

  // How many comics' lists are kept; the one used longest ago goes first.
  static constexpr size_t kCapacity = 4;

  // The pages of `comic_id` in reading order (episodes by ascending order, pictures by rank),
  // current as of the call; empty for a comic without pictures. The error is the library's.
  // Every call must pass the same store. Thread-safe; the library is never read under the lock.
  platform::Result<std::shared_ptr<const Pages>> Of(comic_center::Store& store,
                                                    std::string_view comic_id);

 private:
  struct Kept {
    std::string comic_id;
    uint64_t generation = 0;
    std::shared_ptr<const Pages> pages;
  };
  std::mutex mutex_;      // guards `kept_` only
  std::list<Kept> kept_;  // last used first
};

}  // namespace tovaki::web_server
