// HTTP and HTTPS clients with connection reuse, SOCKS5 proxies and a replaceable connect step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A user name and password for a server's own authentication challenge.
struct Login {
  std::string user;
  std::string password;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute: scheme, host, optional port, target
  // The braces let designated initializers leave these out without a warning.
  Headers headers{};  // sent as given, names unchanged
  std::optional<std::string> body{};
  // Answers a 401 challenge in the scheme the server asks for, Basic or Digest (Digest when it
  // offers both). The first attempt goes without credentials, so the password leaves only for a
  // server that asks for it, and only in its scheme. A redirect to another scheme, host or port
  // drops it, and the headers "Authorization" and "Cookie" with it.
  std::optional<Login> login{};
  // Zero: any size. A longer answer body is read no further and fails the request with
  // "answer larger than <N> bytes", of kind kService.
  size_t max_body_size = 0;
};

struct Response {
  int status = 0;
  Headers headers;  // names lower-cased
  std::string body;
  // From the start of the request to the arrival of the response head.
  std::chrono::microseconds time_to_head{0};
};

// Chooses the TCP destination of a new connection: given the "host:port" the client is about to
// connect to, returns another "host:port" to connect to instead (an IPv6 host in brackets), or
// nullopt to keep it. TLS (server name, certificate check) and the Host header still use the
// request's host. Asked before each request is sent, from the thread that sends it, because a
// request reuses only an idle connection made to the destination it is given: an open connection
// keeps its endpoint, and a changed answer applies to the connections made from then on. Must be
// thread-safe.
using ConnectRule = std::function<std::optional<std::string>(std::string_view address)>;

enum class FollowRedirects {
  kNo,
  kYes,
  // As kYes, but a redirect from an https:// address to any other scheme fails the request with
  // "refused a redirect from https to <location>" (kService) instead of being followed.
  kSecureOnly,
};

struct ClientOptions {
  // Empty: direct connections. "socks5://" or "socks5h://" [user:password@] host [:port] (1080
  // when absent); "http://" and "https://" only where `allow_http_proxy`. Any other scheme makes
  // every request fail with "proxy: unknown scheme: <scheme>" before anything is sent.
  std::string proxy;
  bool allow_http_proxy = false;
  // Zero: no limit on the whole request. Otherwise it bounds the whole redirect chain, not each
  // hop, and a request that outlasts it fails with "Timeout was reached: the whole request took
  // longer than <n> milliseconds".
  std::chrono::milliseconds whole_request_limit{0};
  // Zero: none. Otherwise a request that moves no byte either way for this long (to within about
  // a second) fails with "Timeout was reached: nothing received for <n> seconds"; a slow
  // transfer that keeps moving is never cut, and a burst does not hide the stall after it.
  std::chrono::seconds stall_limit{0};
  // Direct connections only; connections to a proxy have no connect limit.
  std::chrono::milliseconds connect_limit{30'000};
  std::chrono::seconds keep_alive_interval{30};
  FollowRedirects follow_redirects = FollowRedirects::kNo;
  ConnectRule connect_rule;  // empty: never redirected
  // An extra PEM file of trust anchors added to the system store; empty for the system store only.
  std::string extra_ca_file;
};

// One HTTP client: thread-safe, keeps idle connections and reuses them across threads and
// requests. Certificate checks are always on.
class Client {
 public:
  // Fails when the options cannot be applied (a proxy address that does not parse).
  static Result<std::shared_ptr<Client>> Create(ClientOptions options);
  virtual ~Client() = default;

  // Sends the request and reads the whole answer, whatever its status. Fails with the transport
  // error (connection refused, time limit, TLS failure, proxy error) as a short English text,
  // of kind kNetwork.
  virtual Result<Response> Send(const Request& request) = 0;
};

// The lower-cased scheme of a proxy address ("socks5", "http", ...). Fails with
// "proxy: cannot parse address: <reason>" when the address is not a URL. Thread-safe.
Result<std::string> ProxyScheme(std::string_view proxy);

// Escapes `text` for a query component: ASCII letters, digits and "-", "_", ".", "~" stay, a space
// becomes "+", every other byte "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view text);

// Escapes `text` for a path segment: as QueryEscape, but a space too becomes "%20".
std::string PathSegmentEscape(std::string_view text);

}  // namespace platform::http
