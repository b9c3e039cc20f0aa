// The last-use stamps of remote image cache hits, written in the background.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/base/time.h"
#include "tovaki/database/comic_center/comic_center.h"

namespace tovaki {

// One long-lived thread writes the stamps, so that a burst of hits costs neither a thread per hit
// nor a disk write per hit. Each stamp carries the time of its hit; the hits of a row that queue
// up before their batch is written collapse into the latest. After each batch the writer gathers
// hits for a short pause, which bounds the library lock's time spent on stamps while the
// interface scrolls through pictures. A batch that cannot be written (a full disk, a database
// locked by another program) is dropped: a stamp is not worth stopping the reader for, and there
// is no caller to tell. The writer says so on standard error, at most once a minute for each kind
// of failure. The context holds the one stamper of a running program.
class CacheHitStamper {
 public:
  // Starts the writer over `library`, which outlives the stamper.
  explicit CacheHitStamper(comic_center::Store& library);
  // Writes what is still queued, then ends the writer.
  ~CacheHitStamper();
  CacheHitStamper(const CacheHitStamper&) = delete;
  CacheHitStamper& operator=(const CacheHitStamper&) = delete;

  // Queues a stamp of row `id` with the current time; never waits for the disk. Any thread.
  void Queue(uint64_t id) EXCLUDES(mutex_);

  // Waits until every stamp queued before the call has been written, without the gathering
  // pause. Any thread.
  void Flush() EXCLUDES(mutex_);

 private:
  void WriteStamps() EXCLUDES(mutex_);
  // Writes the line about a dropped batch unless one about this kind of failure was written less
  // than a minute ago. Writer thread only.
  void ReportDropped(const platform::Error& error, size_t stamps);

  comic_center::Store& library_;
  // The hits not written yet, spread over shards by row, so that callers on many threads seldom
  // meet on one lock.
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    platform::Mutex mutex;
    // The last hit of each row, as seconds and nanoseconds after the Unix epoch: the writer gives
    // them the local offset, which callers would queue on (a lock of the C library).
    std::unordered_map<uint64_t, std::pair<int64_t, int64_t>> pending GUARDED_BY(mutex);
  };
  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> queued_count_{0};  // stamps queued so far
  // Whether a shard may hold hits the writer has not taken; set by the first hit after it took
  // them, so that callers wake it once a batch.
  std::atomic<bool> has_work_{false};

  // The writer's waits and the callers of Flush.
  platform::Mutex mutex_;
  platform::CondVar queued_;
  platform::CondVar written_;
  // Of those, the ones whose batch has been written.
  uint64_t written_count_ GUARDED_BY(mutex_) = 0;
  int flushers_ GUARDED_BY(mutex_) = 0;  // callers of Flush waiting: no pause for them
  bool stopping_ GUARDED_BY(mutex_) = false;
  // When a dropped batch was last reported, by kind of failure; the writer's alone.
  std::map<platform::ErrorKind, std::chrono::steady_clock::time_point> reported_;
  std::thread writer_;
};

}  // namespace tovaki
