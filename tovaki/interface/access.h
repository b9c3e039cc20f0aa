// Who may use the interface: the secret of one run, the sessions traded for it, and the checks of
// the Host and Origin headers that keep other sites' pages and rebound names out.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http_server.h"

namespace tovaki::interface {

// The cookie that carries a session.
inline constexpr std::string_view kSessionCookie = "tovaki_session";

// The secret of one run and the sessions opened with it. Thread-safe.
class Sessions {
 public:
  // At most this many sessions are remembered; opening one more forgets the oldest.
  static constexpr size_t kMaxSessions = 256;

  // Draws a fresh secret, 32 bytes of the secure random source written in hex.
  Sessions();

  const std::string& secret() const { return secret_; }
  // Whether `offered` is the secret, compared in a time that does not depend on where they differ.
  bool IsSecret(std::string_view offered) const;
  // Opens a session and returns its token (32 random bytes in hex), the cookie's value.
  std::string Open();
  // Whether `token` is the token of an open session.
  bool IsOpen(std::string_view token) const;

 private:
  const std::string secret_;
  mutable std::mutex mutex_;
  std::deque<std::string> tokens_;  // oldest first
};

// The value of the session cookie among the request's Cookie headers, or empty.
std::string SessionToken(const platform::http::ServerRequest& request);

// The answer that refuses `request` to a server on 127.0.0.1:`port`, or nothing when it may go
// on: 421 when its Host is neither "127.0.0.1:<port>" nor "localhost:<port>"; for a change (any
// method but GET and HEAD), 403 without the header "X-Tovaki: 1" or with an Origin other than
// "http://127.0.0.1:<port>" and "http://localhost:<port>".
std::optional<platform::http::ServerResponse> RefuseByOrigin(
    const platform::http::ServerRequest& request, int port);

// The answer {"message": `message`} with `status`, as JSON that no cache keeps.
platform::http::ServerResponse MessageReply(int status, std::string_view message);

}  // namespace tovaki::interface
