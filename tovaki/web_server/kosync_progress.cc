/*
 * Keeps a reader's position per document and converts between page numbers counted across a
 * comic's episodes and the history's episode order plus picture rank. Saving stores the position
 * first, then passes the converted place to the history with the same time. Loading goes the other
 * way and computes a page from the history when its last visit is the later one. Both conversions
 * add up page counts in the order of comic.episodes, so they must keep walking it alike.
 */
#include "tovaki/web_server/kosync_progress.h"

#include <algorithm>
#include <cstdint>

#include "platform/base/parse.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/database/comic_center/reader_position.h"

namespace tovaki::web_server {
namespace {

namespace cc = comic_center;

// Where page `page` (from 1) of `comic` lies: its episode and its rank there (from 0).
struct Place {
  // Points into the comic's own episode list, so a Place is usable only while that comic lives.
  const DigestedComic::Episode* episode = nullptr;
  int32_t rank = 0;
};

// With episodes of 10 and 5 pages, "12" passes the first (12 > 10), then gives the second with
// rank 12 - 10 - 1 = 1.
std::optional<Place> PlaceOfPage(const DigestedComic& comic, std::string_view progress) {
  auto page = platform::ParseDecimal(progress);
  if (!page || *page < 1 || *page > comic.pages) return std::nullopt;
  int64_t before = 0;
  for (const DigestedComic::Episode& episode : comic.episodes) {
    if (*page <= before + episode.pages) {
      return Place{&episode, static_cast<int32_t>(*page - before - 1)};
    }
    before += episode.pages;
  }
  return std::nullopt;
}

// The page (from 1) of the history's position, when it falls on one of the comic's episodes.
std::optional<int64_t> PageOfView(const DigestedComic& comic, const cc::ComicView& view) {
  if (view.last_view_ep_order == 0) return std::nullopt;  // opened, never read
  int64_t before = 0;
  for (const DigestedComic::Episode& episode : comic.episodes) {
    if (episode.ep_order == view.last_view_ep_order) {
      // The inverse of PlaceOfPage: rank 1 after 10 earlier pages is page 12. A rank past the
      // episode's end counts as its last page.
      return before + std::clamp<int64_t>(view.last_view_picture_rank, 0, episode.pages - 1) + 1;
    }
    before += episode.pages;
  }
  return std::nullopt;
}

}  // namespace

platform::Result<void> SaveProgress(const Library& library, std::string_view user,
                                    const ProgressReport& report, const platform::Time& at) {
  cc::ReaderPosition position;
  position.user = std::string(user);
  position.document = report.document;
  position.progress = report.progress;
  position.percentage = report.percentage;
  position.device = report.device;
  position.device_id = report.device_id;
  position.synced_at = at;
  // A false result ends the save here, before the history is touched.
  if (!TRY(cc::SaveReaderPosition(library.store, position))) return {};
  auto comic = TRY(library.digests->Find(report.document));
  if (!comic) return {};
  std::optional<Place> place = PlaceOfPage(*comic, report.progress);
  if (!place) return {};
  TRY(cc::ViewEpAndPictureAt(library.store, comic->id, place->episode->ep_order,
                             place->episode->title, place->rank, at));
  return {};
}

platform::Result<std::optional<cc::ReaderPosition>> LoadProgress(const Library& library,
                                                                 std::string_view user,
                                                                 std::string_view document) {
  std::optional<cc::ReaderPosition> stored =
      TRY(cc::FindReaderPosition(library.store, user, document));
  auto comic = TRY(library.digests->Find(document));
  // A page count of zero would otherwise be the divisor of the percentage below.
  if (!comic || comic->pages == 0) return stored;
  std::optional<cc::ComicView> view = TRY(cc::FindViewLog(library.store, comic->id));
  if (!view) return stored;
  // On equal times the stored position wins, so an app gets its own report back, not the history's
  // copy of it.
  if (stored && view->last_view_time.CompareInstant(stored->synced_at) <= 0) return stored;
  std::optional<int64_t> page = PageOfView(*comic, *view);
  if (!page) return stored;
  cc::ReaderPosition history;
  history.user = std::string(user);
  history.document = std::string(document);
  history.progress = std::to_string(*page);
  // A fraction, not a number out of 100: page 12 of 15 gives 0.8.
  history.percentage = static_cast<double>(*page) / static_cast<double>(comic->pages);
  history.device = std::string(kHistoryDevice);
  history.device_id = std::string(kHistoryDevice);
  history.synced_at = view->last_view_time;
  return history;
}

}  // namespace tovaki::web_server
