// The import of the reading history kept by the older reader application.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qiro/operations.h"
#include "tovaki/app.h"
#include "tovaki/browsing.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/database/offimport/off_comic_view.h"
#include "tovaki/method_table.h"

namespace tovaki {
namespace {

using namespace std::chrono_literals;

// Keeps a long import from asking the service for details faster than a reader would.
constexpr auto kFetchPause = 200ms;

// PAGE counts from 1; a page of 0 or less, or past what the rank can hold, is clamped.
int32_t PictureRank(int64_t page) {
  if (page <= 1) return 0;
  return static_cast<int32_t>(std::min<int64_t>(page - 1, std::numeric_limits<int32_t>::max()));
}

// The history entry of `record`: the details of the comic's entry, else of the service (asked
// directly, the cache being no better than the entry an earlier import would have left), with
// the legacy visit and reading position.
Result<comic_center::ComicView> ConvertedView(App& app, const offimport::OffComicView& record) {
  auto existing = TRY(comic_center::LoadViewLog(app.comic_center(), record.comic_id));
  onEvent(app, "EXPORT", "正在转换 : " + record.comic_id);
  comic_center::ComicView view;
  auto& info = static_cast<comic_center::ComicInfo&>(view);
  if (existing) {
    info = static_cast<const comic_center::ComicInfo&>(*existing);
  } else {
    auto details = TRY(qiro::ComicInfo(app.qiro(), record.comic_id));
    onEvent(app, "EXPORT", "正在获取漫画信息 : " + record.comic_id);
    std::this_thread::sleep_for(kFetchPause);
    info = LibraryComicInfo(details);
  }
  view.last_view_time = platform::Time::LocalFromUnixMillis(record.last_view_timestamp);
  view.last_view_ep_order = record.episode_order;
  view.last_view_ep_title = record.episode_title;
  view.last_view_picture_rank = PictureRank(record.page);
  return view;
}

// Why `record` cannot become a history entry, or nothing when it can: an entry needs an id, and a
// visit time that the history can store and read back.
std::optional<std::string> Unusable(const offimport::OffComicView& record) {
  if (record.comic_id.empty()) return "it has no comic id";
  if (!platform::Time::LocalFromUnixMillis(record.last_view_timestamp).InTextRange()) {
    return fmt::format("its time {} is outside the years 1 to 9999", record.last_view_timestamp);
  }
  return std::nullopt;
}

// Turns every record of the legacy database at `path` into a history entry, in the table's
// order, skipping with a line on standard error the records that cannot be one. The first
// failure ends the import; the entries written before it stay.
Result<void> importComicViewFormOff(App& app, std::string_view path) {
  const auto records = TRY(offimport::LoadOffComicViews(std::string(path)));
  for (const auto& record : records) {
    if (auto reason = Unusable(record)) {
      fmt::print(stderr, "legacy history record {} skipped: {}\n", record.id, *reason);
      continue;
    }
    const auto view = TRY(ConvertedView(app, record));
    TRY(comic_center::ImportViewLog(app.comic_center(), view));
  }
  return {};
}

}  // namespace

std::vector<MethodRow> LegacyHistoryMethods() {
  return {
      {"importComicViewFormOff", forms::Text(importComicViewFormOff)},
  };
}

}  // namespace tovaki
