// The cache methods of the interface.
#include "tovaki/cache.h"

#include "tovaki/app.h"
#include "tovaki/cache_clean.h"
#include "tovaki/common.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/method_table.h"

namespace tovaki {
namespace {

// Leaves the pictures alone, unlike `clean`, which goes on to the image cache. A database error
// returns before the event is sent, so "清理结束" reports only a response cache that was really
// emptied.
Result<void> CleanNetworkCache(App& app) {
  TRY(network_cache::RemoveAll(app.network_cache()));
  onEvent(app, "EXPORT", "清理结束");
  return {};
}

}  // namespace

std::vector<MethodRow> CacheMethods() {
  return {
      {"cleanNetworkCache", forms::None(CleanNetworkCache)},
      {"cleanImageCache", forms::None(cleanImageCache)},
      {"clean", forms::None(clean)},
      {"autoClean", forms::Decimal(autoClean)},
  };
}

}  // namespace tovaki
