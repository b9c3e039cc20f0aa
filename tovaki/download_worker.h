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
// worker ends the process: it has no one to report to.
#pragma once

#include <chrono>
#include <cstdint>

namespace tovaki::download_worker {

// Writes "后台线程启动" and starts the worker on a thread of its own; only the first call of the
// process starts it. The first search for work begins after the idle pause. Needs the library
// database open and the folders set. A normal process exit (exit(), not _exit()) first stops the
// worker, waiting for the pictures in flight, so that it never runs on torn-down state. Any
// thread.
void downloadBackground();

// The number of pictures the worker downloads at once; a value below 1 counts as 1 when a batch
// begins. Takes effect at the next batch. Any thread.
void SetThreadCount(int64_t count);
int64_t ThreadCount();

// Makes the worker abandon its current comic at its next check and look for work anew after the
// idle pause. A request is consumed by that check; raising it again before then changes nothing.
// Any thread.
void RaiseRestartRequest();

// For tests only: the pause before each search for work, 3 seconds unless changed. Any thread;
// the pause under way keeps its length.
void SetIdlePauseForTesting(std::chrono::milliseconds pause);

// For tests only: makes a running worker stop at its next check (waiting for the picture threads
// of its batch), waits until it has ended and lets the next downloadBackground() start it again,
// so that a test can replace the databases or folders beneath it. A pending restart request is
// forgotten. Any thread but the worker's.
void StopForTesting();

}  // namespace tovaki::download_worker
