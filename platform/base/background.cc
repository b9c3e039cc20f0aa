/*
 * Both entry points share one catch-all that ends the process; the background one applies it
 * inside the new thread.
 */
#include "platform/base/background.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

namespace platform {
namespace {

[[noreturn]] void Die(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  // _exit skips atexit handlers and the usual flushing of stdio buffers, so both streams are
  // flushed by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

void RunOrDie(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& error) {
    Die(error.what());
  } catch (...) {
    Die("a background task failed with an exception that is no std::exception");
  }
}

void RunInBackground(std::function<void()> task) {
  std::thread([task = std::move(task)] { RunOrDie(task); }).detach();
}

}  // namespace platform
