// The download worker: the one background activity that turns download records into files.
//
// It takes one comic at a time (the lowest id that is neither finished, failed, paused nor being
// deleted), fetches the picture list of each chosen episode, downloads the pictures of one episode
// at a time in batches of 100 with up to ThreadCount() picture threads, keeps the counters and
// flags of the three download tables current and reports progress as "DOWNLOAD" events. Between
// comics, and whenever it stops, it rests for 3 seconds and carries out the deletions the
// interface asked for. Its diagnostic lines go to standard error.
//
// The worker stops what it is doing at its next check while the running flag (DownloadRunning()
// of tovaki/common.h) is false, and once for each restart request. A database error inside the
// worker (another program holding the library, a full disk) ends neither the process nor the
// download: the worker says so on standard error, leaves every record as it was (a picture counts
// as done only once its row says so), rests for a while that grows with each failure in a row, and
// then looks for work anew. The application context holds the one worker of a running program
// and stops it before anything it works on goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/base/mutex.h"

namespace tovaki {
class App;
}  // namespace tovaki

namespace tovaki::download_worker {

// How the worker paces itself.
struct WorkerOptions {
  // The pause before each search for work.
  std::chrono::milliseconds idle_pause = std::chrono::seconds(3);
  // The rest after a database failure; it doubles with each failure in a row, up to 20 times
  // this, and is back to this once the worker has stored something again.
  std::chrono::milliseconds failure_pause = std::chrono::seconds(3);
};

class Worker {
 public:
  // A worker over `app`, which outlives it; nothing runs until downloadBackground().
  Worker(App& app, WorkerOptions options);
  // Stop().
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Writes "后台线程启动" and starts the worker on a thread of its own unless it runs already.
  // The first search for work begins after the idle pause. Any thread.
  void downloadBackground();

  // Makes a running worker stop at its next check (waiting for the picture threads of its batch)
  // and waits until it has ended; a later downloadBackground() starts it again. A pending restart
  // request is forgotten. Any thread but the worker's.
  void Stop();

  // The number of pictures the worker downloads at once; a value below 1 counts as 1 when a batch
  // begins. Takes effect at the next batch. Any thread.
  void SetThreadCount(int64_t count) { thread_count_.store(count); }
  int64_t ThreadCount() const { return thread_count_.load(); }

  // Makes the worker abandon its current comic at its next check and look for work anew after
  // the idle pause. A request is consumed by that check; raising it again before then changes
  // nothing. Any thread.
  void RaiseRestartRequest() { restart_request_.store(true); }

 private:
  friend class Chain;

  // Whether Stop() asked the running worker to end.
  bool StopRequested() EXCLUDES(mutex_);
  // Rests for `pause` (the idle pause by default), cut short by Stop(); false when the worker is
  // to end.
  bool RestThenGoOn() EXCLUDES(mutex_);
  bool RestThenGoOn(std::chrono::milliseconds pause) EXCLUDES(mutex_);
  // Consumes a raised restart request.
  bool TakeRestartRequest() { return restart_request_.exchange(false); }
  // Whether a restart request is raised, leaving it raised.
  bool RestartRequested() const { return restart_request_.load(); }

  App& app_;
  const WorkerOptions options_;
  std::atomic<int64_t> thread_count_{1};
  std::atomic<bool> restart_request_{false};
  platform::Mutex life_mutex_ ACQUIRED_BEFORE(mutex_);  // serialises starts and stops
  platform::Mutex mutex_;
  platform::CondVar changed_;
  bool stop_requested_ GUARDED_BY(mutex_) = false;
  std::thread thread_ GUARDED_BY(life_mutex_);
};

}  // namespace tovaki::download_worker
