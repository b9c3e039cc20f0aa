#include "tovaki/web_server/comic_digests.h"

#include <unordered_set>
#include <utility>

#include "tovaki/cbz_comic.h"
#include "tovaki/partial_md5.h"

namespace tovaki::web_server {

namespace cc = comic_center;

ComicDigests::ComicDigests(cc::Store& store, std::string download_folder,
                           std::shared_ptr<PictureCrcs> crcs)
    : store_(store), download_folder_(std::move(download_folder)), crcs_(std::move(crcs)) {}

size_t ComicDigests::size() const {
  std::lock_guard lock(mutex_);
  return id_by_digest_.size();
}

ComicDigests::Kept ComicDigests::Compute(const cc::DownloadStamp& stamp) {
  Kept kept{stamp, nullptr};
  auto plan = PlanComicCbz(store_, download_folder_, stamp.id, crcs_);
  if (!plan) return kept;
  auto digest = CbzPartialMd5(*plan);
  if (!digest) return kept;
  auto comic = std::make_shared<DigestedComic>();
  comic->id = stamp.id;
  comic->digest = *std::move(digest);
  for (const cc::ComicDownloadEp& episode : plan->episodes) {
    comic->episodes.push_back({episode.ep_order, episode.title, 0});
  }
  // The plan's pictures come episode after episode, in the order of plan->episodes.
  auto episode = comic->episodes.begin();
  for (const CbzEntry& entry : plan->entries) {
    if (!entry.is_picture()) continue;
    while (episode != comic->episodes.end() && episode->ep_order != entry.ep_order) ++episode;
    if (episode == comic->episodes.end()) break;
    ++episode->pages;
    ++comic->pages;
  }
  std::erase_if(comic->episodes, [](const DigestedComic::Episode& e) { return e.pages == 0; });
  kept.comic = std::move(comic);
  return kept;
}

platform::Result<void> ComicDigests::Refresh() {
  // Read before the library, so that a write landing during the refresh leaves it stale-marked.
  const uint64_t generation = cc::LibraryGeneration(store_);
  std::unordered_map<std::string, Kept> known;
  {
    std::unique_lock lock(mutex_);
    refreshed_.wait(lock, [&] { return !refreshing_; });
    // A refresh that began after `generation` was read has seen everything it covers.
    if (current_ && generation_ >= generation) return {};
    refreshing_ = true;
    known = by_id_;
  }
  auto finish = [&](std::unordered_map<std::string, Kept>* made) {
    std::lock_guard lock(mutex_);
    if (made != nullptr) {
      by_id_ = std::move(*made);
      id_by_digest_.clear();
      for (const auto& [id, kept] : by_id_) {
        if (kept.comic) id_by_digest_.emplace(kept.comic->digest, id);
      }
      current_ = true;
      generation_ = generation;
    }
    refreshing_ = false;
    refreshed_.notify_all();
  };
  auto stamps = cc::FinishedDownloadStamps(store_);
  if (!stamps) {
    finish(nullptr);
    return std::unexpected(stamps.error());
  }
  std::unordered_map<std::string, Kept> made;
  made.reserve(stamps->size());
  for (cc::DownloadStamp& stamp : *stamps) {
    auto it = known.find(stamp.id);
    if (it != known.end() && it->second.stamp == stamp) {
      made.emplace(stamp.id, std::move(it->second));
    } else {
      std::string id = stamp.id;
      made.emplace(std::move(id), Compute(stamp));
    }
  }
  finish(&made);
  return {};
}

platform::Result<std::shared_ptr<const DigestedComic>> ComicDigests::Find(std::string_view digest) {
  const uint64_t generation = cc::LibraryGeneration(store_);
  std::optional<Kept> candidate;
  auto look_up = [&]() -> std::shared_ptr<const DigestedComic> {
    auto found = id_by_digest_.find(std::string(digest));
    if (found == id_by_digest_.end()) return nullptr;
    return by_id_.at(found->second).comic;
  };
  {
    std::lock_guard lock(mutex_);
    if (current_ && generation_ == generation) return look_up();
    if (auto comic = look_up()) candidate = by_id_.at(comic->id);
  }
  if (candidate) {
    // Only the row of the download found can have changed its digest.
    auto stamp = TRY(cc::FinishedDownloadStamp(store_, candidate->stamp.id));
    if (stamp && *stamp == candidate->stamp) return candidate->comic;
  }
  TRY(Refresh());
  std::lock_guard lock(mutex_);
  return look_up();
}

}  // namespace tovaki::web_server
