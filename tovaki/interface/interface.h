// The browser interface: the pages of the reader and the routes they call, served on 127.0.0.1.
//
// A program that holds an App starts it and gives the person the address it answers:
//     auto address = app.interface().Start(8090);   // or 0 for any free port
//     if (address) std::printf("%s\n", address->c_str());
// (the host program calls StartFromSettings, which reads the port from the settings). The page
// in the browser trades the secret in the address's fragment for a session cookie and then
// reaches every method of the method table and the event stream through the routes of
// tovaki/interface/routes.h. App stops the server before anything else when it goes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace tovaki {
class App;
}

namespace tovaki::interface {

// The settings of the interface: the port (0 turns it off) and whether start-up opens the address
// in the browser ("false" keeps it closed).
inline constexpr std::string_view kPortKey = "interface_port";
inline constexpr std::string_view kOpenKey = "interface_open";
inline constexpr int kDefaultPort = 8090;

// The interface server of one App. Thread-safe; destroying it stops it.
class InterfaceServer {
 public:
  // `app` outlives the server.
  explicit InterfaceServer(App& app);
  ~InterfaceServer();
  InterfaceServer(const InterfaceServer&) = delete;
  InterfaceServer& operator=(const InterfaceServer&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port) with a fresh secret and serves on background
  // threads; returns the address, "http://127.0.0.1:<port>/#<secret>". Fails with "listen
  // 127.0.0.1:<port>: <reason>" (a taken port among them), or with "the interface is already
  // running" while it runs.
  platform::Result<std::string> Start(int port);

  // Ends every event stream, lets calls in progress finish and closes the listener. Stopping a
  // stopped server changes nothing. Not to be called from a request's handler.
  void Stop();

  // The address Start answered, or nothing while stopped.
  std::optional<std::string> address() const;
  // The port listened on, or 0 while stopped.
  int port() const;

  struct Running;

 private:
  App& app_;
  mutable std::mutex mutex_;  // guards `running_`; held by Start and Stop while they work
  std::unique_ptr<Running> running_;
};

// Start-up's way: reads `interface_port` of the settings (unparsable or out of range: the
// default), and unless it is 0 starts `app.interface()` there and writes "interface : <address>"
// to standard error. A failure (a taken port) is written there as "interface : <error>" and
// start-up goes on without the interface. Returns the address when it runs.
std::optional<std::string> StartFromSettings(App& app);

// Whether start-up opens the address in the browser: `interface_open` is not "false".
bool OpensBrowser(App& app);

}  // namespace tovaki::interface
