// The interface's rows of the LAN reading server.
#include "tovaki/app.h"
#include "tovaki/method_table.h"

namespace tovaki {
namespace {

Result<void> StartWebServer(App& app) { return app.lan_server().Start(); }

void StopWebServer(App& app) { app.lan_server().Stop(); }

}  // namespace

std::vector<MethodRow> WebServerMethods() {
  return {
      {"startWebServer", forms::None(StartWebServer)},
      {"stopWebServer", forms::None(StopWebServer)},
  };
}

}  // namespace tovaki
