// Cache-aside fetching of service answers through the response cache.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/result.h"
#include "platform/data/json.h"
#include "tovaki/database/network_cache/network_cache.h"

namespace tovaki {

// The JSON text cached in `cache` under `key` when it was saved within `expiry`; otherwise runs
// `fetch` (a callable returning Result<T> for any T that platform::ToJson writes), saves the result
// JSON form of its value under `key` and returns that text. A failed fetch is returned and leaves
// the cache as it was. The cache lock is taken only to read and to save, never during the fetch, so
// two calls that miss at once both fetch and the later save wins. A failing cache read throws
// FatalError("?").
template <typename Fetch>
platform::Result<std::string> cacheable(network_cache::Store& cache, std::string_view key,
                                        std::chrono::nanoseconds expiry, Fetch&& fetch) {
  if (std::string cached = network_cache::LoadCache(cache, key, expiry); !cached.empty())
    return cached;
  auto record = TRY(std::forward<Fetch>(fetch)());
  std::string text = platform::ToJson(record);
  network_cache::SaveCache(cache, key, text);
  return text;
}

}  // namespace tovaki
