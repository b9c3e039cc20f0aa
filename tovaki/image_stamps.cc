#include "tovaki/image_stamps.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "platform/base/background.h"
#include "tovaki/database/comic_center/remote_image.h"

namespace tovaki {
namespace {

constexpr auto kStampGatherPause = std::chrono::milliseconds(50);
constexpr auto kDropReportInterval = std::chrono::minutes(1);

}  // namespace

// writer_ is declared last, so every member its thread uses exists before the thread starts.
CacheHitStamper::CacheHitStamper(comic_center::Store& library)
    : library_(library), writer_([this] { platform::RunOrDie([this] { WriteStamps(); }); }) {}

CacheHitStamper::~CacheHitStamper() {
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
  }
  queued_.NotifyAll();
  writer_.join();
}

void CacheHitStamper::WriteStamps() {
  platform::MutexLock lock(mutex_);
  while (true) {
    queued_.Wait(mutex_, [&]() REQUIRES(mutex_) { return has_work_.load() || stopping_; });
    if (!has_work_.load()) return;
    // Cleared before the shards are emptied, so that a hit queued meanwhile sets it again.
    has_work_.store(false);
    // Read before the shards are emptied: every stamp counted by then is in a shard by then.
    const uint64_t batch_end = queued_count_.load();
    lock.Unlock();
    std::vector<comic_center::CacheImageTime> batch;
    for (Shard& shard : shards_) {
      std::unordered_map<uint64_t, std::pair<int64_t, int64_t>> hits;
      {
        platform::MutexLock shard_lock(shard.mutex);
        hits.swap(shard.pending);
      }
      for (const auto& [id, time] : hits) {
        batch.push_back({id, platform::Time::LocalFromUnix(time.first, time.second)});
      }
    }
    if (!batch.empty()) {
      if (auto written = comic_center::UpdateTimeCacheImageTimes(library_, batch); !written) {
        ReportDropped(written.error(), batch.size());
      }
    }
    lock.Lock();
    written_count_ = std::max(written_count_, batch_end);
    written_.NotifyAll();
    queued_.WaitFor(mutex_, kStampGatherPause,
                    [&]() REQUIRES(mutex_) { return flushers_ > 0 || stopping_; });
  }
}

void CacheHitStamper::ReportDropped(const platform::Error& error, size_t stamps) {
  const auto now = std::chrono::steady_clock::now();
  auto [last, first] = reported_.try_emplace(error.kind, now);
  if (!first) {
    if (now - last->second < kDropReportInterval) return;
    last->second = now;
  }
  fmt::print(stderr, "cache hit stamps dropped ({}): {}\n", stamps, error.message);
}

void CacheHitStamper::Queue(uint64_t id) {
  const auto now = platform::Time::UnixNow();
  {
    Shard& shard = shards_[id % kShards];
    platform::MutexLock lock(shard.mutex);
    shard.pending.insert_or_assign(id, now);
  }
  queued_count_.fetch_add(1);
  // Only the first stamp of a batch wakes the writer; waking it for every hit would cost each
  // caller a wake-up of another thread. The writer checks for work holding mutex_, so taking it
  // before the notice means the notice cannot fall between its check and its sleep.
  if (!has_work_.load(std::memory_order_relaxed) && !has_work_.exchange(true)) {
    platform::MutexLock lock(mutex_);
    queued_.NotifyOne();
  }
}

void CacheHitStamper::Flush() {
  platform::MutexLock lock(mutex_);
  const uint64_t target = queued_count_.load();
  ++flushers_;
  queued_.NotifyOne();
  written_.Wait(mutex_, [&]() REQUIRES(mutex_) { return written_count_ >= target; });
  --flushers_;
}

}  // namespace tovaki
