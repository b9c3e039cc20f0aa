// Results and errors shared by every module.
//
// A module is a namespace of free functions returning Result<T>. The message of an Error is
// what the user interface sees, so it is written once where the failure is found and passed on
// unchanged. A failure that cannot be reported through a Result is thrown as FatalError.
#pragma once

#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform {

// What kind of failure an Error is, for the code that must tell failures apart: it branches on
// the kind and never on the message, which is written for the interface.
enum class ErrorKind {
  kNotFound,      // what was asked for does not exist: a file, a row, a method, an address
  kExists,        // what was to be added is there already: a file, a unique key of a table
  kInvalidInput,  // input that does not parse or breaks a rule: parameters, text, image data
  kIo,            // the file system or another local system call failed
  kDatabase,      // the database failed for another reason than a unique key already taken
  kNetwork,       // a connection or transfer failed: refused, reset, timed out, TLS, proxy
  kService,       // the peer answered, with a failure or with something that makes no sense
  kUnavailable,   // something this machine or build lacks: a display, a library feature, memory
};

// The failure of an operation. `message` reaches the interface unchanged.
struct Error {
  ErrorKind kind;
  std::string message;

  bool operator==(const Error&) const = default;
};

// Builds an Error from a fmt format string.
template <typename... Args>
Error MakeError(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return Error{kind, fmt::format(format, std::forward<Args>(args)...)};
}

// The value of an operation, or its failure. Never ignored: a caller that has no use for the
// failure says so where it drops it. `E` is Error or a type derived from it that carries more.
template <typename T = void, typename E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  constexpr Result() = default;
  constexpr Result(const std::expected<T, E>& other) : std::expected<T, E>(other) {}
  constexpr Result(std::expected<T, E>&& other) : std::expected<T, E>(std::move(other)) {}
};

// Shorthand for returning a failure: `return Fail(ErrorKind::kNotFound, "not found");`.
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// Fail with a fmt format string: `return Failf(ErrorKind::kNotFound, "no connection {}", id);`.
template <typename... Args>
std::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(MakeError(kind, format, std::forward<Args>(args)...));
}

// A failure that an operation cannot report (a settings read that fails for another reason than
// a missing key, a folder that cannot be created). Inside an interface call the bridge answers
// the call with an error reply; at start-up and on background threads it ends the process.
// The error keeps the call stack of the place that raised it, for the bridge's report.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message);
  // `message` is what the interface sees; `cause` is the failure behind it.
  FatalError(const std::string& message, Error cause);

  // The raising call stack, one frame per line.
  std::string StackTrace() const;

  // The failure behind the message, when the message does not tell it itself (the stores answer
  // "?"); nullopt otherwise.
  const std::optional<Error>& cause() const { return cause_; }

 private:
  std::vector<void*> frames_;
  std::optional<Error> cause_;
};

// Throws FatalError with the message.
[[noreturn]] inline void Fatal(const std::string& message) { throw FatalError(message); }

// Throws FatalError with the message the interface sees and the cause behind it, after writing
// both to standard error: a message such as "?" leaves the user and the maintainer no other
// way to learn why the program stopped. Any thread.
[[noreturn]] void Fatal(const std::string& message, Error cause);

namespace detail {
// Any error type: a module may fail with an Error that carries more (a subclass of it).
template <typename T, typename E>
T TakeValue(std::expected<T, E>&& result) {
  return std::move(*result);
}
template <typename E>
void TakeValue(std::expected<void, E>&&) {}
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
