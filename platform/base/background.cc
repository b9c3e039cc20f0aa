#include "platform/base/background.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

namespace platform {

void RunOrDie(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
  }
}

void RunInBackground(std::function<void()> task) {
  std::thread([task = std::move(task)] { RunOrDie(task); }).detach();
}

}  // namespace platform
