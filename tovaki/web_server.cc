// The interface's rows of the LAN reading server.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/data/json.h"
#include "tovaki/app.h"
#include "tovaki/method_table.h"

namespace tovaki {
namespace {

Result<void> StartWebServer(App& app) { return app.lan_server().Start(); }

void StopWebServer(App& app) { app.lan_server().Stop(); }

// The port the server listens on, "0" while it is stopped: the interface shows whether it runs
// and the addresses to type.
std::string WebServerPort(App& app) { return std::to_string(app.lan_server().port()); }

// Where apps on the network find the server: {"running", "port", "addresses", "kosync"}, the
// last the address of the e-reader progress sync at each address, as apps take it.
std::string WebServerAddresses(App& app) {
  web_server::LanServer& server = app.lan_server();
  const int running_port = server.port();
  const int port = running_port != 0 ? running_port : server.configured_port();
  const std::vector<std::string> addresses = server.Addresses();
  std::vector<std::string> kosync;
  for (const std::string& address : addresses) {
    kosync.push_back(fmt::format("http://{}:{}/kosync", address, port));
  }
  std::string out = "{\"running\":";
  out += running_port != 0 ? "true" : "false";
  out += ",\"port\":" + std::to_string(port) + ",\"addresses\":" + platform::ToJson(addresses) +
         ",\"kosync\":" + platform::ToJson(kosync) + "}";
  return out;
}

}  // namespace

std::vector<MethodRow> WebServerMethods() {
  return {
      {"startWebServer", forms::None(StartWebServer)},
      {"stopWebServer", forms::None(StopWebServer)},
      {"webServerPort", forms::None(WebServerPort)},
      {"webServerAddresses", forms::None(WebServerAddresses)},
  };
}

}  // namespace tovaki
