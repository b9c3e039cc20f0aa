/*
 * Guards the interface in two layers: RefuseByOrigin judges a request by its headers, and Sessions
 * judges the token that SessionToken reads from the cookie. The secret is fixed at construction
 * and read without a lock, while the token queue is shared and touched only under the mutex.
 */
#include "tovaki/interface/access.h"

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/data/json.h"
#include "platform/net/crypto.h"

namespace tovaki::interface {
namespace {

constexpr size_t kRandomBytes = 32;

struct Message {
  std::string message;
  static constexpr auto Fields() {
    return std::tuple{platform::Field{"message", "", &Message::message}};
  }
};

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The comparison is case-sensitive, so "get" counts as a change and meets the stricter checks.
bool IsChange(std::string_view method) { return method != "GET" && method != "HEAD"; }

}  // namespace

Sessions::Sessions()
    : secret_(platform::crypto::Hex(platform::crypto::RandomBytes(kRandomBytes))) {}

bool Sessions::IsSecret(std::string_view offered) const {
  // Only a wrong length ends the comparison early; the secret is 64 hex characters.
  if (offered.size() != secret_.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < offered.size(); ++i) {
    // Differing bits accumulate, so the loop runs its full length: 'a' against 'c' leaves 2, and
    // later matches cannot clear it.
    difference |= static_cast<unsigned char>(offered[i] ^ secret_[i]);
  }
  return difference == 0;
}

std::string Sessions::Open() {
  std::string token = platform::crypto::Hex(platform::crypto::RandomBytes(kRandomBytes));
  std::lock_guard lock(mutex_);
  // The 257th session drops the front token, whose holder then fails IsOpen.
  if (tokens_.size() == kMaxSessions) tokens_.pop_front();
  tokens_.push_back(token);
  return token;
}

bool Sessions::IsOpen(std::string_view token) const {
  if (token.empty()) return false;
  std::lock_guard lock(mutex_);
  for (const std::string& open : tokens_) {
    if (open == token) return true;
  }
  return false;
}

std::string SessionToken(const platform::http::ServerRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name != "cookie") continue;
    // For "a=1; tovaki_session=ab=c" the first pass skips a and the second returns "ab=c", since
    // the split is at the first '='. The first match wins.
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view pair = Trimmed(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      size_t equals = pair.find('=');
      if (equals != std::string_view::npos && Trimmed(pair.substr(0, equals)) == kSessionCookie) {
        return std::string(Trimmed(pair.substr(equals + 1)));
      }
    }
  }
  return "";
}

std::optional<platform::http::ServerResponse> RefuseByOrigin(
    const platform::http::ServerRequest& request, int port) {
  std::string numeric = fmt::format("127.0.0.1:{}", port);
  std::string named = fmt::format("localhost:{}", port);
  std::string host = platform::AsciiLowered(request.Header("host"));
  // The port is part of the match: with port 8080, "LOCALHOST:8080" passes after lowering and
  // plain "localhost" does not.
  if (host != numeric && host != named) {
    return MessageReply(421, "this server answers only to the address " + numeric);
  }
  if (!IsChange(request.method)) return std::nullopt;
  if (Trimmed(request.Header("x-tovaki")) != "1") {
    return MessageReply(403, "a change needs the header X-Tovaki: 1");
  }
  // A change without an Origin passes here; when there are several, each must match, and "null" is
  // refused.
  for (const auto& [name, value] : request.headers) {
    if (name != "origin") continue;
    std::string origin = platform::AsciiLowered(Trimmed(value));
    if (origin != "http://" + numeric && origin != "http://" + named) {
      return MessageReply(403, "a change from another site is refused");
    }
  }
  return std::nullopt;
}

platform::http::ServerResponse MessageReply(int status, std::string_view message) {
  platform::http::ServerResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = platform::ToJson(Message{std::string(message)});
  return response;
}

}  // namespace tovaki::interface
