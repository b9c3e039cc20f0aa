// The two HTTP clients of the comic service and what shapes their connections: the alternative
// endpoint table, the image server table, the switch keys and the proxy.
//
// The service client carries every service request and sends connections for the service's hosts
// to the alternative endpoint the switch key names; the general client fetches images without that
// redirection. Both go through the proxy when one is set. The settings below are single values
// read at each connection; a connection made during a change uses the old or the new value. The
// application context owns the one Transport of a running program.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http.h"
#include "qiro/client.h"
#include "tovaki/database/properties/properties.h"

namespace tovaki {

// The image server base address (scheme and host, no trailing "/") of `key` (1 to 6), or nullopt.
std::optional<std::string_view> ImageServer(int64_t key);

// The redirect test: whether a connection to `address` ("host:port", compared exactly) is one the
// service client may send elsewhere. True when the main or the first alternative domain occurs
// after at least one other character, or when the address ends with the second alternative domain
// and ":443" after at least one other character; the bare domain names never pass.
bool IsServiceAddress(std::string_view address);

// What an image fetch uses: the URL and the client to send it with.
struct ImageFetch {
  std::string url;
  std::shared_ptr<platform::http::Client> client;
};

// How a Transport connects beyond its settings.
struct TransportOptions {
  // Where the service client's connections to the bootstrap address (its host and port 80) go
  // instead, as "host:port"; empty for the bootstrap itself. The bootstrap is a fixed address of
  // the build, so a program that must serve it elsewhere (a test on loopback) names it here.
  std::string bootstrap_destination;
};

// The clients, the endpoint table and the switch settings. Every member function may be called
// from any thread; the connection steps of the clients it builds refer to it, so it outlives them
// (the context destroys it after everything that sends requests).
class Transport {
 public:
  // Direct clients, the built-in endpoint table and the default switch settings.
  explicit Transport(TransportOptions options = {});
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Start-up: loads `switchAddress` (default 3), `imageSwitchAddress` (default 1),
  // `useApiClientLoadImage` (default true; read errors count as 0 or false) from `settings`,
  // applies non-empty `switchAddress2` and `switchAddress3` over the built-in entries 2 and 3, and
  // builds both transports for `proxy`.
  void InitClient(properties::Store& settings);

  // The entry of `key` (1 to 10) of the alternative endpoint table as "host:port", or nullopt for
  // any other key. Entries 2 and 3 change at run time; a reader sees an entry whole.
  std::optional<std::string> AlternativeEndpoint(int64_t key) const;

  // Replaces entry 2 or 3 of the alternative endpoint table; other keys are ignored.
  void ReplaceAlternativeEndpoint(int64_t key, std::string address);

  // The service client's connection step with `switch_key`: the bootstrap destination for the
  // bootstrap address when one is set, the alternative endpoint of that key for an address that
  // passes the redirect test, nullopt (connect as asked) otherwise or when the key is not in the
  // table.
  std::optional<std::string> ServiceDestination(std::string_view address, int64_t switch_key) const;

  // A connection step applying ServiceDestination with the switch key current at each connection.
  platform::http::ConnectRule ServiceConnectRule() const;
  // A connection step applying ServiceDestination with a fixed key.
  platform::http::ConnectRule ServiceConnectRuleForKey(int64_t switch_key) const;

  // The in-memory settings, loaded by InitClient and replaced whole by the setters.
  int64_t SwitchKey() const { return switch_key_.load(); }
  void SetSwitchKey(int64_t key) { switch_key_.store(key); }
  int64_t ImageSwitchKey() const { return image_switch_key_.load(); }
  void SetImageSwitchKey(int64_t key) { image_switch_key_.store(key); }
  bool UseApiClientLoadImage() const { return use_api_client_load_image_.load(); }
  void SetUseApiClientLoadImage(bool use) { use_api_client_load_image_.store(use); }

  // Builds both clients anew for `address` (a proxy URL; empty for direct connections), installs
  // them together and hands the service client to the service session. Requests under way finish
  // on the old clients. A proxy that does not parse makes every request of the new clients fail
  // with the parse error.
  void changeProxyUrl(std::string_view address);

  // The service session: the service client (installed by changeProxyUrl) and the session token,
  // which every service request of the program goes through.
  qiro::Session& session() { return session_; }

  // The proxy address the installed clients were built for.
  std::string CurrentProxy() const;

  // The installed clients. Both follow up to ten redirects, each new host passing the connection
  // step. The service client's time limit covers each whole request; the general client has none,
  // but ends a request that receives nothing for qiro::settings::StallLimit().
  std::shared_ptr<platform::http::Client> ServiceClient() const;
  std::shared_ptr<platform::http::Client> GeneralClient() const;

  // The client of plain GETs for the interface (`defaultHttpClientGet`): no proxy, no connection
  // step, redirects followed.
  std::shared_ptr<platform::http::Client> PlainClient() const { return plain_client_; }

  // The image address rule: the base is the image server of the image switch key when that key
  // is in the table, else `file_server`; the URL is base + "/static/" + `path`. The client is the
  // service client when `useApiClientLoadImage` holds, else the general client.
  ImageFetch ImageAddress(std::string_view file_server, std::string_view path) const;

 private:
  platform::http::ClientOptions ServiceOptions(std::string_view proxy) const;

  const TransportOptions options_;
  const std::string bootstrap_address_;  // "host:port" of the bootstrap
  // Entries 2 and 3 are replaced while connections of any thread read the table, hence the lock.
  mutable std::mutex table_mutex_;
  std::array<std::string, 10> endpoints_;
  std::atomic<int64_t> switch_key_{3};
  std::atomic<int64_t> image_switch_key_{1};
  std::atomic<bool> use_api_client_load_image_{true};
  mutable std::mutex clients_mutex_;
  std::shared_ptr<platform::http::Client> service_client_;
  std::shared_ptr<platform::http::Client> general_client_;
  std::string proxy_;
  std::shared_ptr<platform::http::Client> plain_client_;
  qiro::Session session_;
};

}  // namespace tovaki
