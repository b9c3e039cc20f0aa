#include "tovaki/client.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "qiro/client.h"
#include "qiro/settings.h"
#include "tovaki/database/properties/properties.h"

namespace tovaki {
namespace {

using platform::http::Client;
using platform::http::ClientOptions;

constexpr int64_t kFirstReplaceableKey = 2;
constexpr int64_t kSecondReplaceableKey = 3;

// The alternative endpoint table, index 0 holding key 1. Connections of any thread read it while
// entries 2 and 3 are replaced, hence the lock.
std::mutex g_table_mutex;
std::array<std::string, 10> g_endpoints = [] {
  std::array<std::string, 10> table;
  for (size_t i = 0; i < table.size(); ++i) table[i] = qiro::settings::Endpoints()[i];
  return table;
}();

std::atomic<int64_t> g_switch_key{3};
std::atomic<int64_t> g_image_switch_key{1};
std::atomic<bool> g_use_api_client_load_image{true};

std::mutex g_clients_mutex;
std::shared_ptr<Client> g_service_client;
std::shared_ptr<Client> g_general_client;
std::string g_proxy;

std::mutex g_bootstrap_mutex;
std::string g_bootstrap_redirect;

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

std::optional<std::string> BootstrapRedirect(std::string_view address) {
  std::lock_guard lock(g_bootstrap_mutex);
  if (g_bootstrap_redirect.empty()) return std::nullopt;
  static const std::string bootstrap = BootstrapAddress();
  if (address != bootstrap) return std::nullopt;
  return g_bootstrap_redirect;
}

ClientOptions ServiceOptions(std::string_view proxy) {
  ClientOptions options;
  options.proxy = proxy;
  options.whole_request_limit = qiro::settings::ServiceRequestLimit();
  options.follow_redirects = platform::http::FollowRedirects::kYes;
  options.connect_rule = ServiceConnectRule();
  options.extra_ca_file = qiro::settings::CaBundle();
  return options;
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

std::optional<std::string> AlternativeEndpoint(int64_t key) {
  if (key < 1 || key > static_cast<int64_t>(g_endpoints.size())) return std::nullopt;
  std::lock_guard lock(g_table_mutex);
  return g_endpoints[key - 1];
}

void ReplaceAlternativeEndpoint(int64_t key, std::string address) {
  if (key != kFirstReplaceableKey && key != kSecondReplaceableKey) return;
  std::lock_guard lock(g_table_mutex);
  g_endpoints[key - 1] = std::move(address);
}

std::optional<std::string_view> ImageServer(int64_t key) {
  const auto& servers = qiro::settings::ImageServers();
  if (key < 1 || key > static_cast<int64_t>(servers.size())) return std::nullopt;
  return servers[key - 1];
}

bool IsServiceAddress(std::string_view address) {
  const auto& domains = qiro::settings::Domains();
  for (std::string_view domain : {domains[0], domains[1]}) {
    if (address.find(domain, 1) != std::string_view::npos) return true;
  }
  std::string suffix = std::string(domains[2]) + ":443";
  return address.size() > suffix.size() && address.ends_with(suffix);
}

std::optional<std::string> ServiceDestination(std::string_view address, int64_t switch_key) {
  if (auto bootstrap = BootstrapRedirect(address)) return bootstrap;
  if (!IsServiceAddress(address)) return std::nullopt;
  return AlternativeEndpoint(switch_key);
}

platform::http::ConnectRule ServiceConnectRule() {
  return [](std::string_view address) { return ServiceDestination(address, SwitchKey()); };
}

platform::http::ConnectRule ServiceConnectRuleForKey(int64_t switch_key) {
  return [switch_key](std::string_view address) { return ServiceDestination(address, switch_key); };
}

int64_t SwitchKey() { return g_switch_key.load(); }
void SetSwitchKey(int64_t key) { g_switch_key.store(key); }
int64_t ImageSwitchKey() { return g_image_switch_key.load(); }
void SetImageSwitchKey(int64_t key) { g_image_switch_key.store(key); }
bool UseApiClientLoadImage() { return g_use_api_client_load_image.load(); }
void SetUseApiClientLoadImage(bool use) { g_use_api_client_load_image.store(use); }

void InitClient() {
  SetSwitchKey(properties::LoadIntProperty("switchAddress", 3).value_or(0));
  SetImageSwitchKey(properties::LoadIntProperty("imageSwitchAddress", 1).value_or(0));
  SetUseApiClientLoadImage(
      properties::LoadBoolProperty("useApiClientLoadImage", true).value_or(false));
  std::string proxy = properties::LoadProperty("proxy", "");
  for (int64_t key : {kFirstReplaceableKey, kSecondReplaceableKey}) {
    std::string stored = properties::LoadProperty(fmt::format("switchAddress{}", key), "");
    ReplaceAlternativeEndpoint(key, stored.empty()
                                        ? std::string(qiro::settings::Endpoints()[key - 1])
                                        : std::move(stored));
  }
  changeProxyUrl(proxy);
}

void changeProxyUrl(std::string_view address) {
  auto service = CreateOrFailing(ServiceOptions(address));
  auto general = CreateOrFailing(GeneralOptions(address));
  {
    std::lock_guard lock(g_clients_mutex);
    g_service_client = service;
    g_general_client = std::move(general);
    g_proxy = address;
    // Under the lock, so that the service library always holds the client installed last.
    qiro::SetHttpClient(std::move(service));
  }
}

std::string CurrentProxy() {
  std::lock_guard lock(g_clients_mutex);
  return g_proxy;
}

namespace {

// Installs direct clients when none are installed yet, for callers that come before InitClient.
void EnsureClientsLocked() {
  if (g_service_client) return;
  g_service_client = CreateOrFailing(ServiceOptions(""));
  g_general_client = CreateOrFailing(GeneralOptions(""));
  g_proxy.clear();
  qiro::SetHttpClient(g_service_client);
}

}  // namespace

std::shared_ptr<Client> ServiceClient() {
  std::lock_guard lock(g_clients_mutex);
  EnsureClientsLocked();
  return g_service_client;
}

std::shared_ptr<Client> GeneralClient() {
  std::lock_guard lock(g_clients_mutex);
  EnsureClientsLocked();
  return g_general_client;
}

ImageFetch ImageAddress(std::string_view file_server, std::string_view path) {
  std::optional<std::string_view> server = ImageServer(ImageSwitchKey());
  std::string url = fmt::format("{}/static/{}", server ? *server : file_server, path);
  return ImageFetch{std::move(url), UseApiClientLoadImage() ? ServiceClient() : GeneralClient()};
}

void RedirectBootstrapForTesting(std::string address) {
  std::lock_guard lock(g_bootstrap_mutex);
  g_bootstrap_redirect = std::move(address);
}

}  // namespace tovaki
