// Results and errors shared by every module.
//
// A module is a namespace of free functions returning Result<T>. The message of an Error is
// what the user interface sees, so it is written once where the failure is found and passed on
// unchanged. A failure that cannot be reported through a Result is thrown as FatalError.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform {

// The failure of an operation. `message` reaches the interface unchanged.
struct Error {
  std::string message;

  bool operator==(const Error&) const = default;
};

// Builds an Error from a fmt format string.
template <typename... Args>
Error MakeError(fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...)};
}

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail("not found");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// Fail with a fmt format string: `return Failf("no connection {}", id);`.
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(MakeError(format, std::forward<Args>(args)...));
}

// A failure that an operation cannot report (a settings read that fails for another reason than
// a missing key, a folder that cannot be created). Inside an interface call the bridge answers
// the call with an error reply; at start-up and on background threads it ends the process.
// The error keeps the call stack of the place that raised it, for the bridge's report.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message);

  // The raising call stack, one frame per line.
  std::string StackTrace() const;

 private:
  std::vector<void*> frames_;
};

// Throws FatalError with the message.
[[noreturn]] inline void Fatal(const std::string& message) { throw FatalError(message); }

namespace detail {
template <typename T>
T TakeValue(std::expected<T, Error>&& result) {
  return std::move(*result);
}
inline void TakeValue(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace platform

// Evaluates a Result expression; on failure returns its Error from the enclosing function,
// otherwise yields the value (nothing for Result<void>).
#define TRY(...)                                                    \
  ({                                                                \
    auto tovaki_try_result = (__VA_ARGS__);                         \
    if (!tovaki_try_result.has_value()) [[unlikely]]                \
      return std::unexpected(std::move(tovaki_try_result).error()); \
    ::platform::detail::TakeValue(std::move(tovaki_try_result));    \
  })
