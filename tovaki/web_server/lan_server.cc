/*
 * Owns at most one running HTTP listener, swapped in and out under a mutex, and sends each request
 * to Route with the library.
 */
#include "tovaki/web_server/lan_server.h"

#include <utility>

namespace tovaki::web_server {

platform::Result<void> LanServer::Start() {
  std::lock_guard lock(mutex_);
  // A running server keeps its port: listening there again gives the listen error itself.
  int port = server_ ? server_->port() : address_.port;
  auto server = platform::http::Server::Listen(
      address_.host, port,
      [this](const platform::http::ServerRequest& request) { return Route(library_, request); });
  if (!server) return std::unexpected(server.error());
  // Should the second listen succeed despite the running server, the new listener is closed and
  // the call still fails.
  if (server_) {
    (*server)->Stop();
    return platform::Fail(
        platform::ErrorKind::kNetwork,
        "listen " + address_.host + ":" + std::to_string(port) + ": address already in use");
  }
  server_ = std::move(*server);
  return {};
}

void LanServer::Stop() {
  std::unique_ptr<platform::http::Server> running;
  {
    std::lock_guard lock(mutex_);
    // Taking the server out under the lock lets it stop outside, so port() does not wait for the
    // shutdown.
    running = std::move(server_);
  }
  if (running) running->Stop();
}

int LanServer::port() const {
  std::lock_guard lock(mutex_);
  return server_ ? server_->port() : 0;
}

}  // namespace tovaki::web_server
