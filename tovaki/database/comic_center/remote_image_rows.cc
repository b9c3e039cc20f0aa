/*
 * Keeps recently read rows in memory, in shards that each have their own lock. Find and Keep build
 * the same key, which picks the shard, and lock only that shard. A row counts only under the
 * generation it was kept with.
 */
#include "tovaki/database/comic_center/remote_image_rows.h"

namespace tovaki::comic_center {

std::string RemoteImageRows::Key(std::string_view file_server, std::string_view path) {
  std::string key;
  key.reserve(file_server.size() + 1 + path.size());
  // A server address holds no line break, so the pair reads back one way only.
  key.append(file_server).append(1, '\n').append(path);
  return key;
}

std::optional<RemoteImage> RemoteImageRows::Find(uint64_t generation, std::string_view file_server,
                                                 std::string_view path) {
  const std::string key = Key(file_server, path);
  Shard& shard = ShardOf(key);
  platform::MutexLock lock(shard.mutex);
  auto found = shard.rows.find(key);
  // An outdated row is left in place; a later Keep of the same key overwrites it.
  if (found == shard.rows.end() || found->second.generation != generation) return std::nullopt;
  return found->second.row;
}

void RemoteImageRows::Keep(uint64_t generation, const RemoteImage& row) {
  std::string key = Key(row.file_server, row.path);
  Shard& shard = ShardOf(key);
  platform::MutexLock lock(shard.mutex);
  // With 64 rows held, a 65th key empties the shard and then stands alone; replacing a key already
  // held clears nothing.
  if (shard.rows.size() >= kRowsPerShard && !shard.rows.contains(key)) shard.rows.clear();
  shard.rows.insert_or_assign(std::move(key), Kept{generation, row});
}

}  // namespace tovaki::comic_center
