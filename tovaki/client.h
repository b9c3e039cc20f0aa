// The two HTTP clients of the comic service and what shapes their connections: the alternative
// endpoint table, the image server table, the switch keys and the proxy.
//
// The service client carries every service request and sends connections for the service's hosts
// to the alternative endpoint the switch key names; the general client fetches images without that
// redirection. Both go through the proxy when one is set. The settings below are single values
// read at each connection; a connection made during a change uses the old or the new value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http.h"

namespace tovaki {

// The entry of `key` (1 to 10) of the alternative endpoint table as "host:port", or nullopt for
// any other key. Entries 2 and 3 change at run time; a reader sees an entry whole. Any thread.
std::optional<std::string> AlternativeEndpoint(int64_t key);

// Replaces entry 2 or 3 of the alternative endpoint table; other keys are ignored. Any thread.
void ReplaceAlternativeEndpoint(int64_t key, std::string address);

// The image server base address (scheme and host, no trailing "/") of `key` (1 to 6), or nullopt.
std::optional<std::string_view> ImageServer(int64_t key);

// The redirect test: whether a connection to `address` ("host:port", compared exactly) is one the
// service client may send elsewhere. True when the main or the first alternative domain occurs
// after at least one other character, or when the address ends with the second alternative domain
// and ":443" after at least one other character; the bare domain names never pass.
bool IsServiceAddress(std::string_view address);

// The service client's connection step with `switch_key`: the alternative endpoint of that key for
// an address that passes the redirect test, nullopt (connect as asked) otherwise or when the key is
// not in the table.
std::optional<std::string> ServiceDestination(std::string_view address, int64_t switch_key);

// A connection step applying ServiceDestination with the switch key current at each connection.
platform::http::ConnectRule ServiceConnectRule();
// A connection step applying ServiceDestination with a fixed key.
platform::http::ConnectRule ServiceConnectRuleForKey(int64_t switch_key);

// The in-memory settings, loaded by InitClient and replaced whole by the setters. Any thread.
int64_t SwitchKey();
void SetSwitchKey(int64_t key);
int64_t ImageSwitchKey();
void SetImageSwitchKey(int64_t key);
bool UseApiClientLoadImage();
void SetUseApiClientLoadImage(bool use);

// Start-up: loads `switchAddress` (default 3), `imageSwitchAddress` (default 1),
// `useApiClientLoadImage` (default true; read errors count as 0 or false), applies non-empty
// `switchAddress2` and `switchAddress3` over the built-in entries 2 and 3, and builds both
// transports for `proxy`. Needs the settings store open.
void InitClient();

// Builds both clients anew for `address` (a proxy URL; empty for direct connections), installs
// them together and hands the service client to the service library. Requests under way finish on
// the old clients. A proxy that does not parse makes every request of the new clients fail with
// the parse error. Any thread.
void changeProxyUrl(std::string_view address);

// The proxy address the installed clients were built for.
std::string CurrentProxy();

// The installed clients (built direct on first use if InitClient has not run). Both follow up to
// ten redirects, each new host passing the connection step. The service client's time limit
// covers each whole request; the general client has none, but ends a request that receives
// nothing for qiro::settings::StallLimit(). Any thread.
std::shared_ptr<platform::http::Client> ServiceClient();
std::shared_ptr<platform::http::Client> GeneralClient();

// What an image fetch uses: the URL and the client to send it with.
struct ImageFetch {
  std::string url;
  std::shared_ptr<platform::http::Client> client;
};

// The image address rule: the base is the image server of the image switch key when that key is
// in the table, else `file_server`; the URL is base + "/static/" + `path`. The client is the
// service client when `useApiClientLoadImage` holds, else the general client. Any thread.
ImageFetch ImageAddress(std::string_view file_server, std::string_view path);

// For tests only: the service client's connections to the bootstrap address (its host and port
// 80) go to `address` ("host:port") instead; empty restores the real bootstrap. The bootstrap is
// a fixed address of the build, which tests cannot serve. Any thread.
void RedirectBootstrapForTesting(std::string address);

}  // namespace tovaki
