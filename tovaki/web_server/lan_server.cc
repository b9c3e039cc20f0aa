#include "tovaki/web_server/lan_server.h"

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "platform/net/tcp.h"

namespace tovaki::web_server {
namespace {

using platform::http::BodyStream;
using platform::http::ServerRequest;
using platform::http::ServerResponse;

// Writes why a request failed where the program's diagnostics go.
void Report(const ServerRequest& request, const char* what) {
  std::fprintf(stderr, "LAN server: %s %s: %s\n", request.method.c_str(), request.path.c_str(),
               what);
}

// `read` with an escaping exception turned into a failed read, which closes the connection in the
// middle of the body: the client sees a cut answer, the other readers nothing at all.
BodyStream Guarded(BodyStream read, const ServerRequest& request) {
  auto reading = std::make_shared<BodyStream>(std::move(read));
  std::string name = request.method + " " + request.path;
  return [reading, name](std::span<char> out) -> platform::Result<size_t> {
    try {
      return (*reading)(out);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "LAN server: %s: %s\n", name.c_str(), error.what());
    } catch (...) {
      std::fprintf(stderr, "LAN server: %s: an exception that is no std::exception\n",
                   name.c_str());
    }
    return platform::Fail(platform::ErrorKind::kIo, "the body failed");
  };
}

ServerResponse GuardedAnswer(const platform::http::Handler& handler, const ServerRequest& request) {
  ServerResponse response;
  try {
    response = handler(request);
  } catch (const std::exception& error) {
    Report(request, error.what());
    return {500, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string("internal error")};
  } catch (...) {
    Report(request, "an exception that is no std::exception");
    return {500, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string("internal error")};
  }
  if (auto* stream = std::get_if<BodyStream>(&response.body)) {
    *stream = Guarded(std::move(*stream), request);
  } else if (auto* sized = std::get_if<platform::http::SizedBodyStream>(&response.body)) {
    sized->read = Guarded(std::move(sized->read), request);
  }
  return response;
}

}  // namespace

platform::http::Handler GuardedHandler(platform::http::Handler handler) {
  return [handler = std::move(handler)](const ServerRequest& request) {
    return GuardedAnswer(handler, request);
  };
}

platform::Result<void> LanServer::Start() {
  // glibc raises its threshold for mapping an allocation of its own each time it gives a mapped
  // block back, up to 32 MiB: after one shrunk page, the megabytes of the next ones come from the
  // arena of whichever connection thread asked, and stay there after the burst. A fixed threshold
  // keeps every block of 128 KiB and more mapped, so that it goes back to the system when freed.
  static std::once_flag pinned;
  std::call_once(pinned, [] { ::mallopt(M_MMAP_THRESHOLD, 128 << 10); });
  platform::MutexLock lock(mutex_);
  // A running server keeps its port: listening there again gives the listen error itself.
  int port = server_ ? server_->port() : address_.port;
  auto server = platform::http::Server::Listen(
      address_.host, port,
      GuardedHandler([this](const ServerRequest& request) { return Route(library_, request); }),
      Options());
  if (!server) return std::unexpected(server.error());
  if (server_) {
    (*server)->Stop();
    return platform::Fail(
        platform::ErrorKind::kNetwork,
        "listen " + address_.host + ":" + std::to_string(port) + ": address already in use");
  }
  server_ = std::move(*server);
  return {};
}

platform::http::ServerOptions LanServer::Options() {
  platform::http::ServerOptions options;
  // Any client on the network may connect: none may take every connection.
  options.max_connections_per_address = kConnectionsPerAddress;
  return options;
}

void LanServer::Stop() {
  // Held while stopping, so that a start right after a stop waits for the port to be free.
  platform::MutexLock lock(mutex_);
  if (server_) server_->Stop();
  server_.reset();
}

int LanServer::port() const {
  platform::MutexLock lock(mutex_);
  return server_ ? server_->port() : 0;
}

std::vector<std::string> LanServer::Addresses() const {
  if (address_.host != "0.0.0.0") return {address_.host};
  auto addresses = platform::tcp::LocalIpv4Addresses();
  return addresses ? *std::move(addresses) : std::vector<std::string>();
}

}  // namespace tovaki::web_server
