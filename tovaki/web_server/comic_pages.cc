/*
 * Answers a comic's page list from a short recently-used list, or queries the library and keeps
 * the result. An entry is used only when its generation equals the one read as the call began. The
 * lock is dropped during the query, so two threads may load the same comic at once.
 */
#include "tovaki/web_server/comic_pages.h"

#include <utility>

namespace tovaki::web_server {

platform::Result<std::shared_ptr<const ComicPages::Pages>> ComicPages::Of(
    comic_center::Store& store, std::string_view comic_id) {
  // Read before the library, so a write that lands during the read leaves the list stale-marked.
  const uint64_t generation = comic_center::LibraryGeneration(store);
  {
    std::lock_guard guard(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->comic_id == comic_id && it->generation == generation) {
        kept_.splice(kept_.begin(), kept_, it);
        return kept_.front().pages;
      }
    }
  }
  auto pictures = TRY(comic_center::ListDownloadPictureByComicId(store, comic_id));
  auto pages = std::make_shared<Pages>();
  pages->reserve(pictures.size());
  for (auto& picture : pictures) pages->push_back({std::move(picture.local_path), picture.width});
  std::lock_guard guard(mutex_);
  // Removes the outdated entry, or one a concurrent call has just stored, so a comic has one entry
  // at most.
  std::erase_if(kept_, [&](const Kept& kept) { return kept.comic_id == comic_id; });
  kept_.push_front({std::string(comic_id), generation, pages});
  if (kept_.size() > kCapacity) kept_.pop_back();
  return std::shared_ptr<const Pages>(std::move(pages));
}

}  // namespace tovaki::web_server
