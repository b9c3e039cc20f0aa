/*
 * Captures the raw call stack while a FatalError is being constructed and turns it into text only
 * when asked.
 */
#include "platform/base/result.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

FatalError::FatalError(const std::string& message) : std::runtime_error(message) {
  frames_.resize(64);
  // backtrace returns how many frames it stored, at most 64 here; the second resize drops the
  // unused slots.
  frames_.resize(backtrace(frames_.data(), static_cast<int>(frames_.size())));
}

FatalError::FatalError(const std::string& message, Error cause) : FatalError(message) {
  cause_ = std::move(cause);
}

void Fatal(const std::string& message, Error cause) {
  // One write, so that lines of threads failing together do not interleave.
  std::string line = fmt::format("fatal error \"{}\": {}\n", message, cause.message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  throw FatalError(message, std::move(cause));
}

std::string FatalError::StackTrace() const {
  std::string trace;
  char** symbols = backtrace_symbols(frames_.data(), static_cast<int>(frames_.size()));
  if (symbols == nullptr) return trace;
  for (size_t i = 0; i < frames_.size(); ++i) {
    trace.append(symbols[i]);
    trace.push_back('\n');
  }
  // backtrace_symbols returns one malloc'ed block holding both the array and its strings, so a
  // single free releases everything.
  std::free(symbols);
  return trace;
}

}  // namespace platform
