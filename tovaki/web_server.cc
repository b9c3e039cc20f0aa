// The interface's rows of the LAN reading server.
#include "tovaki/app.h"
#include "tovaki/method_table.h"

namespace tovaki {
namespace {

Result<void> StartWebServer(App& app) { return app.lan_server().Start(); }

void StopWebServer(App& app) { app.lan_server().Stop(); }

// The port the server listens on, "0" while it is stopped: the interface shows whether it runs
// and the addresses to type.
std::string WebServerPort(App& app) { return std::to_string(app.lan_server().port()); }

}  // namespace

std::vector<MethodRow> WebServerMethods() {
  return {
      {"startWebServer", forms::None(StartWebServer)},
      {"stopWebServer", forms::None(StopWebServer)},
      {"webServerPort", forms::None(WebServerPort)},
  };
}

}  // namespace tovaki
