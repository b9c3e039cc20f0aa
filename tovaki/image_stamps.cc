/*
 * Collapses queued cache hits into one time per row and writes them to the library in batches from
 * a single thread. Queue and the writer meet in the pending map under the mutex; the writer
 * empties it, unlocks for the database call, then advances the written count. Flush waits on that
 * count, and destruction joins the writer after the last batch.
 */
#include "tovaki/image_stamps.h"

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
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  writer_.join();
}

void CacheHitStamper::WriteStamps() {
  std::unique_lock lock(mutex_);
  while (true) {
    queued_.wait(lock, [&] { return !pending_.empty() || stopping_; });
    if (pending_.empty()) return;
    std::vector<comic_center::CacheImageTime> batch;
    batch.reserve(pending_.size());
    for (const auto& [id, time] : pending_) batch.push_back({id, time});
    pending_.clear();
    // Counts calls of Queue, not rows: three hits on one row add 3 but leave one stamp.
    // written_count_ takes this value even for a dropped batch, or Flush would wait for ever.
    const uint64_t batch_end = queued_count_;
    lock.unlock();
    if (auto written = comic_center::UpdateTimeCacheImageTimes(library_, batch); !written) {
      ReportDropped(written.error(), batch.size());
    }
    lock.lock();
    written_count_ = batch_end;
    written_.notify_all();
    queued_.wait_for(lock, kStampGatherPause, [&] { return flushers_ > 0 || stopping_; });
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
  const platform::Time now = platform::Time::Now();
  {
    std::lock_guard lock(mutex_);
    pending_.insert_or_assign(id, now);
    ++queued_count_;
  }
  queued_.notify_one();
}

void CacheHitStamper::Flush() {
  std::unique_lock lock(mutex_);
  const uint64_t target = queued_count_;
  ++flushers_;
  queued_.notify_one();
  written_.wait(lock, [&] { return written_count_ >= target; });
  --flushers_;
}

}  // namespace tovaki
