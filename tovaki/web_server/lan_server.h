// The LAN reading server's listener, started and stopped by the interface.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/base/result.h"
#include "platform/net/http_server.h"
#include "tovaki/web_server/routes.h"

namespace tovaki::web_server {

// Where the server listens; the program's is every IPv4 interface, port 8080.
struct ListenAddress {
  std::string host = "0.0.0.0";
  int port = 8080;  // 0: any free port
};

// Holds the listener while the server runs. Thread-safe; destroying it stops the server.
class LanServer {
 public:
  LanServer(Library library, ListenAddress address)
      : library_(std::move(library)), address_(std::move(address)) {}

  // Listens and serves the routes on background threads. While the server runs, the listen on
  // its address fails: that error is returned and the running server is left as it is. Fails
  // with "listen <host>:<port>: <reason>".
  platform::Result<void> Start();

  // Closes the listener if there is one and forgets it; requests in progress complete. Never
  // fails; stopping a stopped server changes nothing.
  void Stop();

  // The port listened on, or 0 while stopped.
  int port() const;

 private:
  const Library library_;
  const ListenAddress address_;
  mutable std::mutex mutex_;  // guards `server_`; only Start and Stop wait on it
  std::unique_ptr<platform::http::Server> server_;
};

}  // namespace tovaki::web_server
