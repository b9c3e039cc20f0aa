#include "tovaki/client.h"

#include <utility>

#include <fmt/format.h>

#include "qiro/client.h"
#include "qiro/settings.h"

namespace tovaki {
namespace {

using platform::http::Client;
using platform::http::ClientOptions;

// Keys count from 1, so these name the second and third endpoints; the others keep their built-in
// address.
constexpr int64_t kFirstReplaceableKey = 2;
constexpr int64_t kSecondReplaceableKey = 3;

// Every request of a client whose proxy address did not parse fails with that parse error.
class FailingClient final : public Client {
 public:
  explicit FailingClient(platform::Error error) : error_(std::move(error)) {}
  platform::Result<platform::http::Response> Send(const platform::http::Request&) override {
    return std::unexpected(error_);
  }

 private:
  const platform::Error error_;
};

// Turns a creation error into a client that reports it on each Send, so callers can install the
// result without a failure path of their own.
std::shared_ptr<Client> CreateOrFailing(ClientOptions options) {
  auto client = Client::Create(std::move(options));
  if (!client) return std::make_shared<FailingClient>(client.error());
  return *std::move(client);
}

// "host:port" of the bootstrap address, whose port is always 80.
std::string BootstrapAddress() {
  std::string_view address = qiro::settings::Bootstrap();
  if (size_t scheme_end = address.find("://"); scheme_end != std::string_view::npos) {
    address.remove_prefix(scheme_end + 3);
  }
  address = address.substr(0, address.find('/'));
  return std::string(address) + ":80";
}

ClientOptions GeneralOptions(std::string_view proxy) {
  ClientOptions options;
  options.proxy = proxy;
  // No whole-request limit, so that large pictures on slow lines arrive; but a server that accepts
  // and never answers must not hold an image-fetch slot for ever.
  options.stall_limit = qiro::settings::StallLimit();
  options.follow_redirects = platform::http::FollowRedirects::kYes;
  options.extra_ca_file = qiro::settings::CaBundle();
  return options;
}

}  // namespace

std::optional<std::string_view> ImageServer(int64_t key) {
  const auto& servers = qiro::settings::ImageServers();
  // Key 1 is the first server. Key 0 and keys past the end give nothing, which ImageAddress takes
  // as "use the picture's own file server".
  if (key < 1 || key > static_cast<int64_t>(servers.size())) return std::nullopt;
  return servers[key - 1];
}

bool IsServiceAddress(std::string_view address) {
  const auto& domains = qiro::settings::Domains();
  for (std::string_view domain : {domains[0], domains[1]}) {
    // The search starts at position 1, so something must precede the domain: with "example.org",
    // "api.example.org:443" matches and "example.org:443" does not.
    if (address.find(domain, 1) != std::string_view::npos) return true;
  }
  std::string suffix = std::string(domains[2]) + ":443";
  // The third domain counts only as a proper suffix with port 443; the size comparison excludes
  // the bare domain.
  return address.size() > suffix.size() && address.ends_with(suffix);
}

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), bootstrap_address_(BootstrapAddress()) {
  for (size_t i = 0; i < endpoints_.size(); ++i) endpoints_[i] = qiro::settings::Endpoints()[i];
  // Fixed options without a proxy: cannot fail.
  plain_client_ = CreateOrFailing(GeneralOptions(""));
  // Installs clients at once, so the getters have something to return before InitClient runs.
  changeProxyUrl("");
}

void Transport::InitClient(properties::Store& settings) {
  // The value_or(0) covers a load that yields no value. Key 0 matches no endpoint, so service
  // addresses then get no alternative destination.
  SetSwitchKey(properties::LoadIntProperty(settings, "switchAddress", 3).value_or(0));
  SetImageSwitchKey(properties::LoadIntProperty(settings, "imageSwitchAddress", 1).value_or(0));
  SetUseApiClientLoadImage(
      properties::LoadBoolProperty(settings, "useApiClientLoadImage", true).value_or(false));
  std::string proxy = properties::LoadProperty(settings, "proxy", "");
  for (int64_t key : {kFirstReplaceableKey, kSecondReplaceableKey}) {
    std::string stored =
        properties::LoadProperty(settings, fmt::format("switchAddress{}", key), "");
    // An empty setting puts the built-in endpoint back, so running this again also undoes an
    // earlier replacement.
    ReplaceAlternativeEndpoint(key, stored.empty()
                                        ? std::string(qiro::settings::Endpoints()[key - 1])
                                        : std::move(stored));
  }
  changeProxyUrl(proxy);
}

// Returns a copy, because the table entry may be replaced by another thread as soon as the lock is
// released.
std::optional<std::string> Transport::AlternativeEndpoint(int64_t key) const {
  if (key < 1 || key > static_cast<int64_t>(endpoints_.size())) return std::nullopt;
  std::lock_guard lock(table_mutex_);
  return endpoints_[key - 1];
}

void Transport::ReplaceAlternativeEndpoint(int64_t key, std::string address) {
  if (key != kFirstReplaceableKey && key != kSecondReplaceableKey) return;
  std::lock_guard lock(table_mutex_);
  endpoints_[key - 1] = std::move(address);
}

// The bootstrap address is tested first and ignores the switch key. No value means that this
// Transport names no other destination for the address.
std::optional<std::string> Transport::ServiceDestination(std::string_view address,
                                                         int64_t switch_key) const {
  if (!options_.bootstrap_destination.empty() && address == bootstrap_address_) {
    return options_.bootstrap_destination;
  }
  if (!IsServiceAddress(address)) return std::nullopt;
  return AlternativeEndpoint(switch_key);
}

platform::http::ConnectRule Transport::ServiceConnectRule() const {
  // The switch key is read at each call, so a change reaches clients already built. The rule holds
  // a plain pointer to this Transport, which must therefore outlive every use of a client that
  // carries it.
  return [this](std::string_view address) { return ServiceDestination(address, SwitchKey()); };
}

// Unlike the rule above, this one keeps the given key whatever is selected later; the endpoint
// behind the key is still looked up at each call.
platform::http::ConnectRule Transport::ServiceConnectRuleForKey(int64_t switch_key) const {
  return [this, switch_key](std::string_view address) {
    return ServiceDestination(address, switch_key);
  };
}

ClientOptions Transport::ServiceOptions(std::string_view proxy) const {
  ClientOptions options;
  options.proxy = proxy;
  options.whole_request_limit = qiro::settings::ServiceRequestLimit();
  // The service's requests carry the session token and its signature: never in clear text.
  options.follow_redirects = platform::http::FollowRedirects::kSecureOnly;
  options.connect_rule = ServiceConnectRule();
  options.extra_ca_file = qiro::settings::CaBundle();
  return options;
}

// Clients are built before the lock is taken, so the getters are not held up meanwhile. Callers
// that already hold an old client keep it alive through their shared pointer. An address that does
// not parse is installed and remembered too, with clients that fail each request.
void Transport::changeProxyUrl(std::string_view address) {
  auto service = CreateOrFailing(ServiceOptions(address));
  auto general = CreateOrFailing(GeneralOptions(address));
  std::lock_guard lock(clients_mutex_);
  service_client_ = service;
  general_client_ = std::move(general);
  proxy_ = address;
  // Under the lock, so that the session always holds the client installed last.
  session_.SetHttpClient(std::move(service));
}

std::string Transport::CurrentProxy() const {
  std::lock_guard lock(clients_mutex_);
  return proxy_;
}

std::shared_ptr<Client> Transport::ServiceClient() const {
  std::lock_guard lock(clients_mutex_);
  return service_client_;
}

std::shared_ptr<Client> Transport::GeneralClient() const {
  std::lock_guard lock(clients_mutex_);
  return general_client_;
}

// With image key 0 and path "a/b.jpg" the address is the file server followed by
// "/static/a/b.jpg"; a valid key puts the selected server in its place. The client is chosen
// separately, by the setting alone.
ImageFetch Transport::ImageAddress(std::string_view file_server, std::string_view path) const {
  std::optional<std::string_view> server = ImageServer(ImageSwitchKey());
  std::string url = fmt::format("{}/static/{}", server ? *server : file_server, path);
  return ImageFetch{std::move(url), UseApiClientLoadImage() ? ServiceClient() : GeneralClient()};
}

}  // namespace tovaki
