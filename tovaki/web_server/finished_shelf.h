// The JSON of the finished downloads as "/allDownloads.json" answers it, kept between requests.
//
// Encoding a large library takes milliseconds under the library's lock, so the body is encoded
// again only when the library or the history may have changed since it was last encoded.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/result.h"
#include "tovaki/database/comic_center/comic_download.h"

namespace tovaki::web_server {

class FinishedShelf {
 public:
  // The finished downloads of `store` in the library's order, as JSON ("[]" when there are none),
  // current as of the call. The error is the library's. Every call must pass the same store.
  // Thread-safe; concurrent calls over a changed library may each encode it.
  platform::Result<std::shared_ptr<const std::string>> Body(comic_center::Store& store);

 private:
  std::mutex mutex_;  // guards the two below only; never held while the library is read
  uint64_t generation_ = 0;
  std::shared_ptr<const std::string> body_;  // null until the first encoding
};

}  // namespace tovaki::web_server
