// The LAN reading server's listener, started and stopped by the interface.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/net/http_server.h"
#include "tovaki/web_server/routes.h"

namespace tovaki::web_server {

// Where the server listens; the program's is every IPv4 interface, port 8080.
struct ListenAddress {
  std::string host = "0.0.0.0";
  int port = 8080;  // 0: any free port
};

// `handler` where an exception (a fatal error too) escaping it, or escaping a read of the body it
// answered, fails that one request alone: 500 with the text "internal error", or a body cut
// short, with the cause on standard error (never sent: it may name this machine's files).
platform::http::Handler GuardedHandler(platform::http::Handler handler);

// Holds the listener while the server runs. Thread-safe; destroying it stops the server.
class LanServer {
 public:
  LanServer(Library library, ListenAddress address)
      : library_(std::move(library)), address_(std::move(address)) {}

  // Listens and serves the routes on background threads. While the server runs, the listen on
  // its address fails: that error is returned and the running server is left as it is. Fails
  // with "listen <host>:<port>: <reason>".
  platform::Result<void> Start();

  // Closes the listener if there is one and forgets it; requests in progress complete (within a
  // second; then their connections are closed). Never fails; stopping a stopped server changes
  // nothing. A Start once it returns listens on the same port.
  void Stop();

  // Connections served at once from one client address, of the 64 in all.
  static constexpr unsigned kConnectionsPerAddress = 16;

  // The port listened on, or 0 while stopped.
  int port() const;

  // The addresses other machines reach the server at: for every interface ("0.0.0.0") the
  // machine's IPv4 addresses but the loopback ones (none when they cannot be listed), else the
  // one listened on. Thread-safe.
  std::vector<std::string> Addresses() const;

  // The port the server listens on while running, else the one it would listen on (0: any).
  int configured_port() const { return address_.port; }

 private:
  static platform::http::ServerOptions Options();

  const Library library_;
  const ListenAddress address_;
  mutable platform::Mutex mutex_;  // held by Start and Stop for their whole work
  std::unique_ptr<platform::http::Server> server_ GUARDED_BY(mutex_);
};

}  // namespace tovaki::web_server
