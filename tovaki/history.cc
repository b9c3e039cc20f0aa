// The reading history methods of the interface.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/data/json.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/method_table.h"

namespace tovaki {
namespace {

// One reading position, the comic, the episode and the picture within it, recorded by StoreViewEp
// in a single database call.
struct StoreViewEpParams {
  std::string comic_id;
  int32_t ep_order = 0;
  std::string ep_title;
  int32_t picture_rank = 0;

  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{
        Field{"comicId", "", &StoreViewEpParams::comic_id},
        Field{"epOrder", "", &StoreViewEpParams::ep_order},
        Field{"epTitle", "", &StoreViewEpParams::ep_title},
        Field{"pictureRank", "", &StoreViewEpParams::picture_rank},
    };
  }
};

// The range goes to the database as the interface sends it.
struct ViewLogPageParams {
  int64_t offset = 0;
  int64_t limit = 0;

  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{
        Field{"offset", "", &ViewLogPageParams::offset},
        Field{"limit", "", &ViewLogPageParams::limit},
    };
  }
};

Result<void> StoreViewEp(comic_center::Store& library, const StoreViewEpParams& params) {
  return comic_center::ViewEpAndPicture(library, params.comic_id, params.ep_order, params.ep_title,
                                        params.picture_rank);
}

// The interface reads empty text as "never opened", also when the read itself failed.
std::string LoadView(comic_center::Store& library, std::string_view comic_id) {
  auto view = comic_center::LoadViewLog(library, comic_id);
  // Two cases end here: the read failed, or it worked and found no record. Past this line both
  // layers hold a value, which the double dereference below needs.
  if (!view || !*view) return {};
  return platform::ToJson(**view);
}

// Unlike LoadView, this passes a database error on to the interface.
Result<std::string> ViewLogPage(comic_center::Store& library, const ViewLogPageParams& params) {
  auto page = TRY(comic_center::ViewLogPage(library, params.offset, params.limit));
  return platform::ToJson(page);
}

std::string LoadViewedList(comic_center::Store& library,
                           const std::vector<std::string>& comic_ids) {
  auto found = comic_center::ViewedComicIds(library, comic_ids);
  // A failed lookup goes to Fatal with its message instead of becoming an empty list, which would
  // look as if none of the comics had been opened.
  if (!found) platform::Fatal(found.error().message);
  return platform::ToJson(*found);
}

// The handler returns nothing, so the interface learns the outcome by reading the history again.
void DeleteViewLog(comic_center::Store& library, std::string_view comic_id) {
  (void)comic_center::DeleteViewLog(library, comic_id);
}

void ClearAllViewLog(comic_center::Store& library) { (void)comic_center::ClearAllViewLog(library); }

}  // namespace

// The form must match each handler's argument: Text for a comic id, None where there is none, and
// StrictJson for the list of ids.
std::vector<MethodRow> HistoryMethods() {
  return {
      {"storeViewEp", forms::Json<StoreViewEpParams>(StoreViewEp)},
      {"loadView", forms::Text(LoadView)},
      {"viewLogPage", forms::Json<ViewLogPageParams>(ViewLogPage)},
      {"loadViewedList", forms::StrictJson<std::vector<std::string>>(LoadViewedList)},
      {"deleteViewLog", forms::Text(DeleteViewLog)},
      {"clearAllViewLog", forms::None(ClearAllViewLog)},
  };
}

}  // namespace tovaki
