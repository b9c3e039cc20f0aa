/*
 * Runs the local HTTP server of the pages and reports the address that opens them. Start builds
 * the shared state first, then the listener whose handler passes each request to Route, and last
 * publishes the bound port that Route waits for. Stop takes the same pieces down, event streams
 * first. One mutex guards the running state, so starting, stopping and asking for the address take
 * turns. Start-up reads the port from the settings, and the method table gets the address as a
 * call of its own.
 */
#include "tovaki/interface/interface.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/base/parse.h"
#include "platform/net/http_server.h"
#include "tovaki/app.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/interface/routes.h"
#include "tovaki/interface/webdav_account.h"
#include "tovaki/method_table.h"

namespace tovaki::interface {
namespace {

constexpr std::string_view kHost = "127.0.0.1";
// Calls that run at once, and that wait for one of those, as the engine socket bounds them.
constexpr size_t kRunningCalls = 64;
// With 64 running, 320 calls can be in hand at once. At one connection each, that leaves 192 of
// the 512 for event streams, pictures and pages.
constexpr size_t kWaitingCalls = 256;
// Each page holds an event stream besides its calls; pictures load six at a time per page.
constexpr unsigned kMaxConnections = 512;

}  // namespace

// What lives from one Start to the next Stop. `context` refers to the members above it, and the
// handler keeps a raw pointer to the whole, so it stays at one heap address and is never copied.
struct InterfaceServer::Running {
  explicit Running(App& app)
      : streams(app.events()),
        calls(kRunningCalls, kWaitingCalls),
        context{app, sessions, streams, calls} {}

  Sessions sessions;
  EventStreams streams;
  CallSlots calls;
  Context context;
  // Last: stopped and destroyed before what its handlers use.
  std::unique_ptr<platform::http::Server> server;
};

InterfaceServer::InterfaceServer(App& app) : app_(app) {}

InterfaceServer::~InterfaceServer() { Stop(); }

platform::Result<std::string> InterfaceServer::Start(int port) {
  std::lock_guard lock(mutex_);
  if (running_) {
    return platform::Fail(platform::ErrorKind::kExists, "the interface is already running");
  }
  auto running = std::make_unique<Running>(app_);
  // Still good after `running` moves into `running_`: the move hands over ownership, not the
  // object.
  Running* raw = running.get();
  platform::http::ServerOptions options;
  options.max_connections = kMaxConnections;
  auto server = platform::http::Server::Listen(
      kHost, port,
      [raw](const platform::http::ServerRequest& request) { return Route(raw->context, request); },
      options);
  // Returning here destroys the half-built state and leaves `running_` empty, so Start can be
  // tried again.
  if (!server) return std::unexpected(server.error());
  running->server = std::move(*server);
  // The port comes from the server because `port` may be 0, any free one. Requests can arrive
  // before this store; they sleep in Route until notify_all wakes them.
  running->context.port.store(running->server->port());
  running->context.port.notify_all();
  running_ = std::move(running);
  return fmt::format("http://{}:{}/#{}", kHost, running_->server->port(),
                     running_->sessions.secret());
}

void InterfaceServer::Stop() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  // An event stream has no end of its own, so the streams are closed before the server is stopped.
  running_->streams.CloseAll();
  running_->server->Stop();
  running_.reset();
}

std::optional<std::string> InterfaceServer::address() const {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return fmt::format("http://{}:{}/#{}", kHost, running_->server->port(),
                     running_->sessions.secret());
}

int InterfaceServer::port() const {
  std::lock_guard lock(mutex_);
  return running_ ? running_->server->port() : 0;
}

std::optional<std::string> StartFromSettings(App& app) {
  std::string text = properties::LoadProperty(app.properties(), kPortKey, "");
  auto parsed = platform::ParseDecimal(text);
  // The range is checked before the cast: "70000" gives 8090, "8123" is kept, and "0" stays 0.
  int port = parsed && *parsed >= 0 && *parsed <= 65535 ? static_cast<int>(*parsed) : kDefaultPort;
  // Must come before Start, where 0 would mean any free port instead of off.
  if (port == 0) return std::nullopt;
  auto address = app.interface().Start(port);
  std::string line = fmt::format("interface : {}\n", address ? *address : address.error().message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (!address) return std::nullopt;
  return *address;
}

bool OpensBrowser(App& app) {
  // Only the exact text "false" counts; a missing setting, "False" or "0" opens the browser.
  return properties::LoadProperty(app.properties(), kOpenKey, "") != "false";
}

}  // namespace tovaki::interface

namespace tovaki {
namespace {

Result<std::string> InterfaceAddress(App& app) {
  auto address = app.interface().address();
  if (!address) {
    return platform::Fail(platform::ErrorKind::kUnavailable,
                          "the interface is not running (interface_port is 0, or its port was "
                          "taken at start-up)");
  }
  return *address;
}

}  // namespace

std::vector<MethodRow> InterfaceMethods() {
  std::vector<MethodRow> rows = {{"interfaceAddress", forms::None(InterfaceAddress)}};
  for (auto& row : interface::WebDavAccountMethods()) rows.push_back(std::move(row));
  return rows;
}

}  // namespace tovaki
