// The remote image rows the interface's cache hits read last, kept while the library has not
// been written since.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/mutex.h"
#include "tovaki/database/comic_center/records.h"

namespace tovaki::comic_center {

// Rows of `remote_images` by (`file_server`, `path`), each under the library's generation
// (platform::sql::Database::Generation) that was current before it was read: a row is handed out
// again only while that generation still is, so it is what a read would find. A hit then costs
// one short lock of its key's shard, where a read transaction costs locks that every reader of
// the file shares. Each shard forgets its rows when it holds too many. Any thread.
class RemoteImageRows {
 public:
  // The row of (`file_server`, `path`) kept under `generation`, if there is one.
  std::optional<RemoteImage> Find(uint64_t generation, std::string_view file_server,
                                  std::string_view path);
  // Keeps `row`, read after the library's generation was `generation`.
  void Keep(uint64_t generation, const RemoteImage& row);

 private:
  static constexpr size_t kShards = 64;
  static constexpr size_t kRowsPerShard = 64;

  struct Kept {
    uint64_t generation = 0;
    RemoteImage row;
  };
  struct alignas(64) Shard {
    platform::Mutex mutex;
    std::unordered_map<std::string, Kept> rows GUARDED_BY(mutex);
  };

  static std::string Key(std::string_view file_server, std::string_view path);
  Shard& ShardOf(const std::string& key) {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace tovaki::comic_center
