/*
 * Remembers picture checksums under a key made of file identity, size and times, so a changed file
 * misses instead of yielding its old value. Entries live in two generations under one mutex: when
 * the current one is full it becomes the previous one, whose remaining entries are dropped.
 */
#include "tovaki/picture_crcs.h"

#include <functional>
#include <utility>

namespace tovaki {
namespace {

int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

PictureCrcs::Key PictureCrcs::KeyOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
          static_cast<uint64_t>(info.st_size), Nanoseconds(info.st_mtim),
          Nanoseconds(info.st_ctim)};
}

size_t PictureCrcs::KeyHash::operator()(const Key& key) const {
  size_t hash = 0;
  for (uint64_t part : {key.device, key.inode, key.size, static_cast<uint64_t>(key.modified_ns),
                        static_cast<uint64_t>(key.changed_ns)}) {
    hash = (hash ^ std::hash<uint64_t>{}(part)) * 0x100000001b3;
  }
  return hash;
}

std::optional<uint32_t> PictureCrcs::Find(const Key& key) {
  std::lock_guard lock(mutex_);
  if (auto found = current_.find(key); found != current_.end()) return found->second;
  auto found = previous_.find(key);
  if (found == previous_.end()) return std::nullopt;
  uint32_t crc = found->second;
  // A hit in the older generation moves to the current one, so entries in use survive the next
  // turnover. The erase must come before the exchange, which replaces the map `found` points into.
  previous_.erase(found);
  if (current_.size() >= kGeneration) previous_ = std::exchange(current_, {});
  current_.emplace(key, crc);
  return crc;
}

void PictureCrcs::Keep(const Key& key, uint32_t crc, int64_t read_at_ns) {
  // A file modified shortly before it was read could change again within the same timestamp,
  // leaving its key unchanged, so its checksum is not kept.
  if (read_at_ns - key.modified_ns < kSettledNs) return;
  std::lock_guard lock(mutex_);
  if (current_.size() >= kGeneration) previous_ = std::exchange(current_, {});
  current_.insert_or_assign(key, crc);
}

}  // namespace tovaki
