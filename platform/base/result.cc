#include "platform/base/result.h"

#include <execinfo.h>

#include <cstdlib>

namespace platform {

FatalError::FatalError(const std::string& message) : std::runtime_error(message) {
  frames_.resize(64);
  frames_.resize(backtrace(frames_.data(), static_cast<int>(frames_.size())));
}

std::string FatalError::StackTrace() const {
  std::string trace;
  char** symbols = backtrace_symbols(frames_.data(), static_cast<int>(frames_.size()));
  if (symbols == nullptr) return trace;
  for (size_t i = 0; i < frames_.size(); ++i) {
    trace.append(symbols[i]);
    trace.push_back('\n');
  }
  std::free(symbols);
  return trace;
}

}  // namespace platform
