// Background tasks whose fatal errors end the process.
#pragma once

#include <functional>

namespace platform {

// Runs `task` on a new detached thread. A FatalError (or any other exception) escaping it writes
// its message to standard error and ends the process with status 1: a background thread has no
// caller to report to.
void RunInBackground(std::function<void()> task);

// Runs `task` on the calling thread with the same rule: an escaping exception ends the process.
void RunOrDie(const std::function<void()>& task);

}  // namespace platform
