/*
 * Passes bytes between clients and a loopback server until a client sends a request of the chosen
 * method. Accept starts one Relay thread per connection, and the atomic `cut_` ties them together:
 * the thread that sees the request sets it, and the acceptor and the other relays leave their
 * loops at their next check, which comes within about 20 ms when idle.
 */
#include "tests/support/request_cutter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "tests/support/loopback.h"

namespace tovaki::testing {

RequestCutter::RequestCutter(int upstream_port, std::string method)
    : upstream_port_(upstream_port), request_start_(std::move(method) + " ") {
  listener_ = ListenOnLoopback(64, port_, "request cutter");
  acceptor_ = std::thread([this] { Accept(); });
}

RequestCutter::~RequestCutter() {
  stopping_ = true;
  acceptor_.join();
  if (listener_ >= 0) close(listener_);
  for (auto& relay : relays_) relay.join();
}

bool RequestCutter::StartsCutRequest(const std::string& bytes) const {
  // Requests begin a client's chunk or follow the end of the one before on a kept connection.
  if (bytes.starts_with(request_start_)) return true;
  // For "POST " this matches "GET /a HTTP/1.1\r\n\r\nPOST /b", where the second request follows a
  // line break, but not "GET /POST x".
  return bytes.find("\r\n" + request_start_) != std::string::npos;
}

void RequestCutter::Accept() {
  // Once cut, the listening socket is shut and answers nothing more.
  while (!stopping_ && !cut_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 20) <= 0) continue;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

void RequestCutter::Relay(int client) {
  int upstream = ConnectTo(LoopbackAddress(upstream_port_));
  // With no upstream the client just sees its connection close.
  if (upstream < 0) {
    close(client);
    return;
  }
  char buffer[65536];
  while (!stopping_ && !cut_) {
    pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (poll(both, 2, 20) <= 0) continue;
    bool open = true;
    for (int side = 0; side < 2 && open && !cut_; ++side) {
      if (both[side].revents == 0) continue;
      ssize_t got = recv(both[side].fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        open = false;
        break;
      }
      // Only side 0, the client, is searched, so the same text in an answer passes through.
      if (side == 0 && StartsCutRequest(std::string(buffer, static_cast<size_t>(got)))) {
        cut_ = true;
        // No more connections: the listening socket goes with the server.
        shutdown(listener_, SHUT_RDWR);
        // Leaving before SendAll keeps the whole chunk from the upstream, including anything that
        // stood ahead of the request in it.
        break;
      }
      open = SendAll(both[1 - side].fd, buffer, static_cast<size_t>(got));
    }
    if (!open) break;
  }
  close(upstream);
  close(client);
}

}  // namespace tovaki::testing
