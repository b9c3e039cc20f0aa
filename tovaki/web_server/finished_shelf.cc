#include "tovaki/web_server/finished_shelf.h"

#include <utility>
#include <vector>

#include "platform/data/json.h"

namespace tovaki::web_server {

platform::Result<std::shared_ptr<const std::string>> FinishedShelf::Body(
    comic_center::Store& store) {
  // Read before the library, so a write that lands during the read leaves the body stale-marked.
  const uint64_t generation = comic_center::LibraryGeneration(store);
  {
    std::lock_guard guard(mutex_);
    if (body_ && generation_ == generation) return body_;
  }
  auto all = TRY(comic_center::AllDownloads(store, "", ""));
  std::vector<comic_center::ComicDownload> finished;
  for (auto& comic : all) {
    if (comic.download_finished) finished.push_back(std::move(comic));
  }
  auto body =
      std::make_shared<const std::string>(finished.empty() ? "[]" : platform::ToJson(finished));
  std::lock_guard guard(mutex_);
  if (!body_ || generation >= generation_) {  // never replace a newer encoding by an older one
    generation_ = generation;
    body_ = body;
  }
  return body;
}

}  // namespace tovaki::web_server
