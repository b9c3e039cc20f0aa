// The service transport methods of the interface: the proxy, the switch keys, the bootstrap
// refresh of the alternative endpoints, timing probes, the machine's addresses and a plain GET.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/net/http.h"
#include "qiro/operations.h"
#include "qiro/settings.h"
#include "tovaki/app.h"
#include "tovaki/client.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/method_table.h"

namespace tovaki {
namespace {

using platform::Fail;
using platform::http::Client;
using platform::http::ClientOptions;

// Saving comes first in this and the next three setters: if it fails, the error returns and the
// running transport keeps its old value, so the two do not drift apart.
Result<void> setProxy(App& app, std::string_view address) {
  TRY(properties::SaveProperty(app.properties(), "proxy", address));
  app.transport().changeProxyUrl(address);
  return {};
}

Result<void> setSwitchAddress(App& app, int64_t key) {
  TRY(properties::SaveIntProperty(app.properties(), "switchAddress", key));
  app.transport().SetSwitchKey(key);
  return {};
}

Result<void> setImageSwitchAddress(App& app, int64_t key) {
  TRY(properties::SaveIntProperty(app.properties(), "imageSwitchAddress", key));
  app.transport().SetImageSwitchKey(key);
  return {};
}

// Stored as a word because the property is text; the running transport takes the boolean itself.
Result<void> setUseApiClientLoadImage(App& app, bool use) {
  TRY(properties::SaveProperty(app.properties(), "useApiClientLoadImage", use ? "true" : "false"));
  app.transport().SetUseApiClientLoadImage(use);
  return {};
}

// Puts `first` into entry 2 and `second` into entry 3 (each when given), saving them too; the
// saves may fail without consequence.
void ReplaceSwitchEntries(App& app, std::optional<std::string> first,
                          std::optional<std::string> second) {
  // The save must precede the replacement, which moves the string away. Its result is dropped, so
  // the transport gets the new endpoint even when it could not be stored.
  if (first) {
    (void)properties::SaveProperty(app.properties(), "switchAddress2", *first);
    app.transport().ReplaceAlternativeEndpoint(2, std::move(*first));
  }
  if (second) {
    (void)properties::SaveProperty(app.properties(), "switchAddress3", *second);
    app.transport().ReplaceAlternativeEndpoint(3, std::move(*second));
  }
}

// A reply without an address list counts as an empty one, which makes both callers change nothing
// and still succeed. A failed request is returned before any entry is touched.
Result<std::vector<std::string>> BootstrapAddresses(App& app) {
  auto info = TRY(qiro::InitInfo(app.qiro()));
  return info.addresses.value_or(std::vector<std::string>{});
}

Result<void> reloadSwitchAddress(App& app) {
  std::vector<std::string> addresses = TRY(BootstrapAddresses(app));
  std::optional<std::string> first, second;
  // An address "a" becomes the endpoint "a:443". With one address only entry 2 changes and entry 3
  // keeps its value; addresses after the second are ignored.
  if (addresses.size() >= 1) first = addresses[0] + ":443";
  if (addresses.size() >= 2) second = addresses[1] + ":443";
  ReplaceSwitchEntries(app, std::move(first), std::move(second));
  return {};
}

// Only the number of bootstrap addresses matters here: it says which entries the service still
// wants replaced, and those go back to the fixed front ends 7 and 8.
Result<void> resetSwitchAddress(App& app) {
  std::vector<std::string> addresses = TRY(BootstrapAddresses(app));
  const auto& built_in = qiro::settings::Endpoints();
  std::optional<std::string> first, second;
  // The list counts from zero, so index 6 is front end 7.
  if (addresses.size() >= 1) first = std::string(built_in[6]);
  if (addresses.size() >= 2) second = std::string(built_in[7]);
  ReplaceSwitchEntries(app, std::move(first), std::move(second));
  return {};
}

// Rounds down to the millisecond. TimeOneGet rounds both ends before subtracting, so a start at
// 10.9 ms and a head at 12.1 ms give 12 - 10 = 2, although 1.2 ms passed.
int64_t WholeMillis(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Times one GET of `url` up to the arrival of the response head, in whole milliseconds.
Result<std::string> TimeOneGet(Client& client, std::string_view url) {
  platform::http::Request request;
  request.url = url;
  auto start = std::chrono::system_clock::now();
  auto response = TRY(client.Send(request));
  // An error status fails the probe even though the server answered in time; other statuses count
  // as an answer.
  if (response.status >= 400 && response.status <= 599)
    return Fail(platform::ErrorKind::kService, "server error");
  // The cast brings the client's duration to the clock's own tick, which the time point taken by
  // WholeMillis requires.
  auto head = start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          response.time_to_head);
  return std::to_string(WholeMillis(head) - WholeMillis(start));
}

// Common ground of both probes; each adds only its own proxy and connect rule.
ClientOptions ProbeOptions() {
  ClientOptions options;
  // A probe that cannot answer quickly has answered: that endpoint is of no use.
  options.whole_request_limit = qiro::settings::ProbeRequestLimit();
  options.follow_redirects = platform::http::FollowRedirects::kYes;
  options.extra_ca_file = qiro::settings::CaBundle();
  return options;
}

// Times the API address by way of the front end that `key` selects, without changing the key in
// use. The current proxy decides whether that selection can apply.
Result<std::string> ping(App& app, int64_t key) {
  ClientOptions options = ProbeOptions();
  std::string proxy = app.transport().CurrentProxy();
  if (proxy.empty()) {
    options.connect_rule = app.transport().ServiceConnectRuleForKey(key);
  } else {
    std::string scheme = TRY(platform::http::ProxyScheme(proxy));
    // No connect rule is set for an HTTP proxy, so here `key` has no influence on the route and
    // different keys time the same path.
    if (scheme == "http" || scheme == "https") {
      options.proxy = proxy;
      options.allow_http_proxy = true;
    } else if (scheme == "socks5" || scheme == "socks5h") {
      // A SOCKS proxy is combined with the connect rule, so the probe still aims at the front end
      // of `key`.
      options.proxy = proxy;
      options.connect_rule = app.transport().ServiceConnectRuleForKey(key);
    } else {
      // Any other scheme is refused before a client is built, rather than probed directly, which
      // would time a route the proxy setting does not describe.
      return Fail(platform::ErrorKind::kInvalidInput, "not support proxy scheme :" + scheme);
    }
  }
  auto client = TRY(Client::Create(std::move(options)));
  return TimeOneGet(*client, qiro::settings::ApiBase());
}

Result<std::string> pingImg(App& app, int64_t key) {
  // Here `key` selects the server to time, not the front end; an unknown key fails before any
  // request.
  std::optional<std::string_view> server = ImageServer(key);
  if (!server) return Fail(platform::ErrorKind::kNotFound, "not found addr");
  ClientOptions options = ProbeOptions();
  // Direct probes reach the image server itself; through a proxy the service's hosts still go to
  // the chosen front end, as image fetches of the service client do.
  options.proxy = app.transport().CurrentProxy();
  // This is the rule for the switch key in use, not one derived from `key`.
  if (!options.proxy.empty()) options.connect_rule = app.transport().ServiceConnectRule();
  auto client = TRY(Client::Create(std::move(options)));
  return TimeOneGet(*client, *server);
}

// The IPv4 form of `address`, counting IPv4-mapped IPv6 addresses as IPv4; nullopt otherwise.
std::optional<in_addr> Ipv4Of(const sockaddr* address) {
  // The family field tells which structure the pointer really refers to, so it is tested before
  // each cast.
  if (address->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  if (address->sa_family != AF_INET6) return std::nullopt;
  const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (!IN6_IS_ADDR_V4MAPPED(&six)) return std::nullopt;
  in_addr four;
  // A mapped address holds ten zero bytes, two 0xff bytes and then the four IPv4 bytes, hence
  // offset 12. They are already in network order, as in_addr expects.
  std::memcpy(&four, six.s6_addr + 12, sizeof four);
  return four;
}

// Joins the machine's IPv4 addresses with commas, in the order the system lists its interfaces.
// The text is empty when there are none besides loopback.
Result<std::string> clientIpSet() {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    return platform::Failf(platform::ErrorKind::kIo, "cannot list the network addresses: {}",
                           std::strerror(errno));
  }
  std::string joined;
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address, and Ipv4Of reads through the pointer.
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
    std::optional<in_addr> four = Ipv4Of(entry->ifa_addr);
    // Leaves out loopback, all of 127.x.x.x. The conversion to host order puts the first byte on
    // top, where the shift by 24 isolates it.
    if (!four || (ntohl(four->s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &*four, text, sizeof text);
    if (!joined.empty()) joined += ",";
    joined += text;
  }
  // The list belongs to this function from the successful call on, so a return added inside the
  // loop would have to free it too.
  freeifaddrs(interfaces);
  return joined;
}

Result<std::string> defaultHttpClientGet(App& app, std::string_view url) {
  // The shared pointer keeps this client alive until the request is over, even if the transport
  // lets go of its own.
  const std::shared_ptr<Client> client = app.transport().PlainClient();
  platform::http::Request request;
  request.url = url;
  auto response = TRY(client->Send(request));
  // The status is not looked at: the body of an error reply is returned like any other.
  return std::move(response.body);
}

}  // namespace

std::vector<MethodRow> ClientMethods() {
  using namespace forms;
  // The getters for the switches ask the running transport, while getProxy reads the stored
  // property, empty when unset. The key setters take prefixed numbers such as "0x2"; the probes
  // take plain decimals only.
  return {
      {"getProxy", None([](properties::Store& settings) {
         return properties::LoadProperty(settings, "proxy", "");
       })},
      {"setProxy", Text(setProxy)},
      {"getSwitchAddress",
       None([](App& app) { return std::to_string(app.transport().SwitchKey()); })},
      {"setSwitchAddress", Integer(setSwitchAddress)},
      {"getImageSwitchAddress",
       None([](App& app) { return std::to_string(app.transport().ImageSwitchKey()); })},
      {"setImageSwitchAddress", Integer(setImageSwitchAddress)},
      {"getUseApiClientLoadImage",
       None([](App& app) { return app.transport().UseApiClientLoadImage() ? "true" : "false"; })},
      {"setUseApiClientLoadImage", Boolean(setUseApiClientLoadImage)},
      {"reloadSwitchAddress", None(reloadSwitchAddress)},
      {"resetSwitchAddress", None(resetSwitchAddress)},
      {"ping", Decimal(ping)},
      {"pingImg", Decimal(pingImg)},
      {"clientIpSet", None(clientIpSet)},
      {"defaultHttpClientGet", Text(defaultHttpClientGet)},
  };
}

}  // namespace tovaki
