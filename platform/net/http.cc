// The HTTP client over libcurl (OpenSSL flavour).
//
// libcurl's connection cache lives in an easy handle, and one easy handle serves one transfer at a
// time. A Client therefore keeps a pool of easy handles: a request borrows the idle handle its
// thread returned last, or else the most recently used one (whose connections are the warmest), so
// concurrent requests run on separate handles and every connection is reused by later requests of
// any thread. A thread that keeps to its own handle keeps talking over the same connection, whose
// state stays in that thread's caches and whose peer the scheduler learns to place beside it.
#include "platform/net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/ascii.h"

namespace platform::http {
namespace {

// Idle handles a client keeps beyond this many are closed with their connections.
constexpr size_t kMaxIdleHandles = 32;
// Connections one handle keeps open (libcurl's default of 5 caps reuse across many hosts).
constexpr long kMaxConnectionsPerHandle = 16;
constexpr int kMaxRedirects = 10;
// The most body bytes reserved ahead on the word of a Content-Length header alone.
constexpr size_t kMaxBodyReserve = size_t{64} << 20;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool CurlUsesOpenSsl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info->ssl_version != nullptr && std::strncmp(info->ssl_version, "OpenSSL", 7) == 0;
}

// Owns a curl_url handle and reads its parts.
class ParsedUrl {
 public:
  ParsedUrl() : url_(curl_url()) {}
  ~ParsedUrl() { curl_url_cleanup(url_); }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;

  CURLUcode Parse(std::string_view text) {
    return curl_url_set(url_, CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  // The part, empty when absent.
  std::string Get(CURLUPart part, unsigned int flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(url_, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string copy = value;
    curl_free(value);
    return copy;
  }

 private:
  CURLU* url_;
};

bool IsSchemeText(std::string_view text) {
  if (text.empty() || !IsAsciiLetter(text[0])) return false;
  for (char c : text) {
    if (!IsAsciiAlphanumeric(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The proxy settings a client applies to every request, decided once when it is created.
struct ProxyPlan {
  std::string url;  // "" for direct connections (also overrides the environment's proxies)
  long type = CURLPROXY_HTTP;
  std::string user;
  std::string password;
  bool has_credentials = false;
  std::optional<Error> error;  // every request fails with it
};

Result<ProxyPlan> PlanProxy(const ClientOptions& options) {
  ProxyPlan plan;
  if (options.proxy.empty()) return plan;
  std::string scheme = TRY(ProxyScheme(options.proxy));
  bool supported = scheme == "socks5" || scheme == "socks5h" ||
                   ((scheme == "http" || scheme == "https") && options.allow_http_proxy);
  if (!supported) {
    plan.error = MakeError(ErrorKind::kInvalidInput, "proxy: unknown scheme: {}", scheme);
    return plan;
  }
  ParsedUrl parsed;
  if (CURLUcode code = parsed.Parse(options.proxy); code != CURLUE_OK) {
    return Failf(ErrorKind::kInvalidInput, "proxy: cannot parse address: {}",
                 curl_url_strerror(code));
  }
  if (scheme == "socks5" || scheme == "socks5h") {
    // Both forms hand the destination's name to the proxy, which resolves it: the destination is
    // whatever address this client chose, often a name only the proxy's side can resolve.
    plan.type = CURLPROXY_SOCKS5_HOSTNAME;
    std::string port = parsed.Get(CURLUPART_PORT);
    plan.url = "socks5h://" + parsed.Get(CURLUPART_HOST) + ":" + (port.empty() ? "1080" : port);
  } else {
    plan.type = scheme == "https" ? CURLPROXY_HTTPS : CURLPROXY_HTTP;
    std::string port = parsed.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    plan.url = scheme + "://" + parsed.Get(CURLUPART_HOST) + ":" + port;
  }
  plan.user = parsed.Get(CURLUPART_USER, CURLU_URLDECODE);
  plan.password = parsed.Get(CURLUPART_PASSWORD, CURLU_URLDECODE);
  plan.has_credentials = !plan.user.empty() || !plan.password.empty();
  return plan;
}

// Adds the trust anchors of `extra_ca_file` to the store libcurl filled from the system's. Runs for
// every new TLS context, so a file written after the client was made is still picked up.
CURLcode AddExtraTrustAnchors(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // A missing or broken file leaves the system store alone rather than failing every connection.
  (void)X509_STORE_load_file(store, file->c_str());
  ERR_clear_error();
  return CURLE_OK;
}

struct Transfer {
  Response response;
  size_t max_body_size = 0;
  bool body_too_large = false;
  // The stall watch: the byte counts last seen and when they last moved.
  std::chrono::steady_clock::duration stall_limit{0};
  curl_off_t received = 0;
  curl_off_t sent = 0;
  std::chrono::steady_clock::time_point last_progress;
  bool stalled = false;
};

// libcurl's own low-speed check averages over several seconds, so a burst of bytes hides a stall
// that follows it; this ends the transfer once no byte has moved for the whole limit.
int WatchProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (received != transfer->received || sent != transfer->sent) {
    transfer->received = received;
    transfer->sent = sent;
    transfer->last_progress = now;
    return 0;
  }
  if (now - transfer->last_progress < transfer->stall_limit) return 0;
  transfer->stalled = true;
  return 1;  // libcurl ends the transfer
}

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer->max_body_size != 0 &&
      bytes > transfer->max_body_size - transfer->response.body.size()) {
    // The limit is on the decoded body, which libcurl's own size limit does not see.
    transfer->body_too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  transfer->response.body.append(data, bytes);
  return bytes;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {  // a new response head: an interim or redirect answer ended
    transfer->response.headers.clear();
    transfer->response.headers.reserve(8);  // room for a usual head at once
    return line.size();
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string name = AsciiLowered(line.substr(0, colon));
  if (name == "content-length") {
    // Room for the announced body at once, rather than growing it copy after copy; a length
    // beyond the limit or the cap is left to grow as the bytes really come.
    size_t length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    const size_t cap = transfer->max_body_size != 0 ? transfer->max_body_size : kMaxBodyReserve;
    if (error == std::errc() && end == value.data() + value.size() && length <= cap) {
      transfer->response.body.reserve(length);
    }
  }
  transfer->response.headers.emplace_back(std::move(name), std::string(value));
  return size * count;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringAsciiCase(key, name)) return true;
  }
  return false;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme, host and port of `url`, lower-cased, the port given even when it is the scheme's
// default; empty for a URL that does not parse.
std::string OriginOf(const std::string& url) {
  ParsedUrl parsed;
  if (parsed.Parse(url) != CURLUE_OK) return {};
  return AsciiLowered(parsed.Get(CURLUPART_SCHEME) + "://" + parsed.Get(CURLUPART_HOST) + ":" +
                      parsed.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

bool IsHttps(std::string_view url) {
  return url.size() >= 8 && EqualsIgnoringAsciiCase(url.substr(0, 8), "https://");
}

// The request a redirect answer leads to: 301, 302 and 303 turn into a GET without a body (HEAD
// stays HEAD), 307 and 308 repeat the request. Credentials stay behind on any change of scheme,
// host or port: a token must never reach another server, nor the same one in clear text.
Request RedirectedRequest(const Request& previous, int status, std::string location) {
  Request next = previous;
  if (status != 307 && status != 308 && previous.method != "HEAD") {
    next.method = "GET";
    next.body.reset();
  }
  const std::string old_origin = OriginOf(previous.url);
  if (old_origin.empty() || OriginOf(location) != old_origin) {
    std::erase_if(next.headers, [](const auto& header) {
      const std::string& name = header.first;
      return EqualsIgnoringAsciiCase(name, "authorization") ||
             EqualsIgnoringAsciiCase(name, "www-authenticate") ||
             EqualsIgnoringAsciiCase(name, "cookie");
    });
    next.login.reset();
  }
  next.url = std::move(location);
  return next;
}

std::string TransferError(CURLcode code, const char* detail, const ClientOptions& options) {
  std::string text = curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // libcurl words these by the hop, which says nothing useful about the limit that was hit.
    std::string_view what = detail;
    if (what.starts_with("Operation too slow")) {
      return fmt::format("{}: nothing received for {} seconds", text, options.stall_limit.count());
    }
    if (what.starts_with("Operation timed out")) {
      return fmt::format("{}: the whole request took longer than {} milliseconds", text,
                         options.whole_request_limit.count());
    }
  }
  if (detail[0] == '\0') return text;
  std::string detail_text = detail;
  while (!detail_text.empty() && detail_text.back() == '\n') detail_text.pop_back();
  if (detail_text.find(text) != std::string::npos) return detail_text;
  return text + ": " + detail_text;
}

class CurlClient final : public Client {
 public:
  CurlClient(ClientOptions options, ProxyPlan proxy)
      : options_(std::move(options)), proxy_(std::move(proxy)) {}

  ~CurlClient() override {
    for (auto& handle : idle_) curl_easy_cleanup(handle->curl);
  }

  Result<Response> Send(const Request& request) override {
    if (proxy_.error) return std::unexpected(*proxy_.error);
    std::unique_ptr<Handle> handle = Borrow();
    if (handle == nullptr) return Fail(ErrorKind::kUnavailable, "cannot create a transfer handle");
    auto result = SendFollowingRedirects(*handle, request);
    Return(std::move(handle));
    return result;
  }

 private:
  // An easy handle with what its requests can reuse from one to the next: only one request at a
  // time uses a handle, so none of this needs a lock.
  struct Handle {
    CURL* curl = nullptr;
    // The last address a URL's scheme and authority named, and that prefix of the URL: host and
    // port are a function of it, so the next request to the same place skips the URL parse.
    std::string authority;
    std::string address;
    // The header lines of the request under way and the list nodes libcurl reads them through.
    std::string header_text;
    std::vector<size_t> header_starts;
    std::vector<curl_slist> header_nodes;
    // The last CURLOPT_CONNECT_TO entry made, kept for as long as the rule answers the same.
    std::string connect_entry;
    curl_slist connect_node{};
    char error_text[CURL_ERROR_SIZE] = "";
    // Whether the options every request of this client shares are set. A plain GET sets all of
    // its own options each time, so it leaves nothing behind; a request that set more (a body,
    // another method, a login) has the handle reset before the next one.
    bool configured = false;
    bool needs_reset = false;
    std::thread::id last_thread;
  };

  std::unique_ptr<Handle> Borrow() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto own = std::find_if(idle_.rbegin(), idle_.rend(), [](const auto& handle) {
          return handle->last_thread == std::this_thread::get_id();
        });
        auto chosen = own != idle_.rend() ? std::prev(own.base()) : std::prev(idle_.end());
        std::unique_ptr<Handle> handle = std::move(*chosen);
        idle_.erase(chosen);
        return handle;
      }
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return nullptr;
    auto handle = std::make_unique<Handle>();
    handle->curl = curl;
    return handle;
  }

  void Return(std::unique_ptr<Handle> handle) {
    // An idle handle keeps no pointer into a finished request, nor its credentials.
    if (handle->needs_reset) Reset(*handle);
    handle->last_thread = std::this_thread::get_id();
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(std::move(handle));
        return;
      }
    }
    curl_easy_cleanup(handle->curl);
  }

  // Follows redirects here rather than in libcurl, so that the connection step also chooses the
  // destination for every host a redirect leads to.
  // The whole-request limit runs from the first hop to the last.
  Result<Response> SendFollowingRedirects(Handle& handle, const Request& first) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<Request> redirected;
    for (int redirects = 0;; ++redirects) {
      const Request& current = redirected ? *redirected : first;
      // A redirect hop clears what the last hop set.
      if (redirects > 0) handle.needs_reset = true;
      const auto hop_start = std::chrono::steady_clock::now();
      std::chrono::milliseconds hop_limit{0};
      if (options_.whole_request_limit.count() > 0) {
        hop_limit = options_.whole_request_limit -
                    std::chrono::duration_cast<std::chrono::milliseconds>(hop_start - start);
        if (hop_limit.count() <= 0) {
          return Fail(ErrorKind::kNetwork,
                      TransferError(CURLE_OPERATION_TIMEDOUT, "Operation timed out", options_));
        }
      }
      std::string location;
      Response response = TRY(Perform(handle, current, hop_limit, &location));
      if (options_.follow_redirects == FollowRedirects::kNo || location.empty() ||
          !IsFollowedRedirect(response.status)) {
        response.time_to_head +=
            std::chrono::duration_cast<std::chrono::microseconds>(hop_start - start);
        return response;
      }
      if (redirects == kMaxRedirects)
        return Failf(ErrorKind::kNetwork, "stopped after {} redirects", kMaxRedirects);
      if (options_.follow_redirects == FollowRedirects::kSecureOnly && IsHttps(current.url) &&
          !IsHttps(location)) {
        return Failf(ErrorKind::kService, "refused a redirect from https to {}", location);
      }
      Request next = RedirectedRequest(current, response.status, std::move(location));
      redirected = std::move(next);
    }
  }

  // The CURLOPT_CONNECT_TO entry for `url` (valid until the handle's next request), or empty when
  // it keeps its destination. The rule is asked every time; only the parse of the URL is kept on
  // the handle.
  std::string_view ConnectTo(Handle& handle, const std::string& url) const {
    if (!options_.connect_rule) return {};
    // Everything before the first "/", "?" or "#" after the scheme holds the host and the port.
    std::string_view authority;
    if (size_t scheme_end = url.find("://"); scheme_end != std::string::npos) {
      authority = std::string_view(url).substr(0, url.find_first_of("/?#", scheme_end + 3));
    }
    if (authority.empty() || authority != handle.authority) {
      ParsedUrl parsed;
      if (parsed.Parse(url) != CURLUE_OK) return {};  // libcurl reports the bad URL itself
      handle.address =
          parsed.Get(CURLUPART_HOST) + ":" + parsed.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
      handle.authority.assign(authority);
    }
    const std::string& address = handle.address;
    std::optional<std::string> destination = options_.connect_rule(address);
    if (!destination || *destination == address) return {};
    std::string_view entry = handle.connect_entry;
    if (!(entry.size() == address.size() + 1 + destination->size() && entry.starts_with(address) &&
          entry[address.size()] == ':' && entry.ends_with(*destination))) {
      handle.connect_entry = address + ":" + *destination;
    }
    return handle.connect_entry;
  }

  // The request's header lines as a list libcurl reads (it never frees or changes one it is
  // given), kept in the handle's own storage rather than in an allocation per line; nullptr when
  // there are none.
  static curl_slist* HeaderList(Handle& handle, const Request& request) {
    std::string& text = handle.header_text;
    text.clear();
    std::vector<size_t>& starts = handle.header_starts;
    starts.clear();
    auto add = [&](std::string_view name, std::string_view value, char separator) {
      starts.push_back(text.size());
      text.append(name);
      if (separator == ';') {
        text.push_back(';');  // "Name;" is libcurl's form for a header sent with an empty value
      } else {
        text.push_back(':');
        if (!value.empty()) text.push_back(' ');
        text.append(value);
      }
      text.push_back('\0');
    };
    for (const auto& [name, value] : request.headers) add(name, value, value.empty() ? ';' : ':');
    if (request.body) {
      // Without these libcurl would add a form content type of its own and hold larger bodies
      // back waiting for "100 Continue"; "Name:" removes a header libcurl adds.
      if (!HasHeader(request.headers, "content-type")) add("Content-Type", {}, ':');
      if (!HasHeader(request.headers, "expect")) add("Expect", {}, ':');
    }
    auto& nodes = handle.header_nodes;
    nodes.resize(starts.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].data = text.data() + starts[i];
      nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    return nodes.empty() ? nullptr : nodes.data();
  }

  static void Reset(Handle& pooled) {
    curl_easy_reset(pooled.curl);  // keeps the handle's connections, DNS and TLS session caches
    pooled.configured = false;
    pooled.needs_reset = false;
  }

  // The options every request of this client sets alike, on a new or reset handle.
  void Configure(Handle& pooled) const {
    CURL* handle = pooled.curl;
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR,
                     "http,https");  // never file:, ftp: and the like
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, pooled.error_text);
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, kMaxConnectionsPerHandle);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE,
                     static_cast<long>(options_.keep_alive_interval.count()));
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL,
                     static_cast<long>(options_.keep_alive_interval.count()));
    if (options_.stall_limit.count() > 0) {
      curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, WatchProgress);
      curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy_.url.c_str());
    if (proxy_.url.empty()) {
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options_.connect_limit.count()));
    } else {
      // Zero leaves libcurl's own (300 s), longer than the system's TCP connect attempts last.
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 0L);
      curl_easy_setopt(handle, CURLOPT_PROXYTYPE, proxy_.type);
      if (proxy_.has_credentials) {
        curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, proxy_.user.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, proxy_.password.c_str());
      }
    }
    if (!options_.extra_ca_file.empty()) {
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, AddExtraTrustAnchors);
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &options_.extra_ca_file);
    }
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, CollectHeader);
  }

  // One exchange within `limit` (zero: none). `location` receives the absolute target of a
  // redirect answer, if any.
  Result<Response> Perform(Handle& pooled, const Request& request, std::chrono::milliseconds limit,
                           std::string* location) {
    CURL* handle = pooled.curl;
    if (pooled.needs_reset) Reset(pooled);
    if (!pooled.configured) {
      Configure(pooled);
      pooled.configured = true;
    }
    Transfer transfer;
    transfer.max_body_size = request.max_body_size;
    pooled.error_text[0] = '\0';

    // Every option below is set on every request, to this request's value or to none.
    curl_slist* headers = HeaderList(pooled, request);
    // One node over the handle's own text, as for the header lines.
    std::string_view connect_entry = ConnectTo(pooled, request.url);
    pooled.connect_node = curl_slist{pooled.connect_entry.data(), nullptr};
    curl_slist* connect_to = connect_entry.empty() ? nullptr : &pooled.connect_node;

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    if (options_.stall_limit.count() > 0) {
      transfer.stall_limit = options_.stall_limit;
      transfer.last_progress = std::chrono::steady_clock::now();
      curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    }
    curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to);
    // gzip only: servers spend far longer on brotli for little gain on short answers.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING,
                     HasHeader(request.headers, "accept-encoding") ? nullptr : "gzip");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);

    // What only some requests set; the handle is reset before its next request.
    if (request.login) {
      // More than one scheme makes libcurl wait for the server's challenge before it sends
      // anything, and pick the strongest scheme offered.
      curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST);
      curl_easy_setopt(handle, CURLOPT_USERNAME, request.login->user.c_str());
      curl_easy_setopt(handle, CURLOPT_PASSWORD, request.login->password.c_str());
      pooled.needs_reset = true;
    }
    if (request.body) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
      if (request.method != "POST")
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      pooled.needs_reset = true;
    } else if (request.method == "GET") {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
      pooled.needs_reset = true;
    } else {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      pooled.needs_reset = true;
    }

    CURLcode code = curl_easy_perform(handle);
    // libcurl counts the fresh connections it retries a request on when a kept-alive one turns out
    // dead, gives up after five over the handle's life, and only a reset clears the count. Every
    // retry connects, so a request that made a connection, or failed, leaves the handle to reset.
    long connects = 0;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
    if (code != CURLE_OK || connects > 0) pooled.needs_reset = true;
    if (transfer.body_too_large) {
      return Failf(ErrorKind::kService, "answer larger than {} bytes", request.max_body_size);
    }
    if (transfer.stalled) {
      return Fail(ErrorKind::kNetwork,
                  TransferError(CURLE_OPERATION_TIMEDOUT, "Operation too slow", options_));
    }
    if (code != CURLE_OK)
      return Fail(ErrorKind::kNetwork, TransferError(code, pooled.error_text, options_));

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t head_micros = 0;
    curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &head_micros);
    char* redirect_url = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect_url);
    if (redirect_url != nullptr) *location = redirect_url;
    transfer.response.status = static_cast<int>(status);
    transfer.response.time_to_head = std::chrono::microseconds(head_micros);
    return std::move(transfer.response);
  }

  const ClientOptions options_;
  const ProxyPlan proxy_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;  // most recently returned last
};

}  // namespace

Result<std::string> ProxyScheme(std::string_view proxy) {
  InitCurlOnce();
  ParsedUrl parsed;
  CURLUcode code = parsed.Parse(proxy);
  if (code == CURLUE_BAD_SLASHES) {
    // "name:rest" is a URL of scheme "name" that libcurl cannot take apart; its scheme still
    // tells the caller which kind of proxy was meant.
    std::string_view scheme = proxy.substr(0, proxy.find(':'));
    if (scheme.size() < proxy.size() && IsSchemeText(scheme)) return AsciiLowered(scheme);
  }
  if (code != CURLUE_OK)
    return Failf(ErrorKind::kInvalidInput, "proxy: cannot parse address: {}",
                 curl_url_strerror(code));
  return AsciiLowered(parsed.Get(CURLUPART_SCHEME));
}

Result<std::shared_ptr<Client>> Client::Create(ClientOptions options) {
  InitCurlOnce();
  if (!options.extra_ca_file.empty() && !CurlUsesOpenSsl()) {
    return Fail(ErrorKind::kUnavailable, "extra trust anchors need libcurl built with OpenSSL");
  }
  ProxyPlan proxy = TRY(PlanProxy(options));
  return std::make_shared<CurlClient>(std::move(options), std::move(proxy));
}

namespace {

// The escapes of QueryEscape, a space as "+" when `space_as_plus`, as "%20" otherwise.
std::string PercentEscape(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (IsAsciiAlphanumeric(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      escaped += c;
    } else if (c == ' ' && space_as_plus) {
      escaped += '+';
    } else {
      auto byte = static_cast<unsigned char>(c);
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 15];
    }
  }
  return escaped;
}

}  // namespace

std::string QueryEscape(std::string_view text) { return PercentEscape(text, true); }

std::string PathSegmentEscape(std::string_view text) { return PercentEscape(text, false); }

}  // namespace platform::http
