/*
 * Relays TCP connections between clients and a local server, and goes dead as soon as a client's
 * bytes hold the start of a request of the chosen method. One thread accepts, and each connection
 * gets its own relay thread. The atomic flag cut_ ties them together: the relay that finds the
 * request sets it and shuts the listener, and the other loops end at their next check.
 */
#include "tests/support/request_cutter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace tovaki::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

// The space is part of the pattern, so "PUT " does not match a longer word beginning with PUT.
RequestCutter::RequestCutter(int upstream_port, std::string method)
    : upstream_port_(upstream_port), request_start_(std::move(method) + " ") {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("request cutter: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

RequestCutter::~RequestCutter() {
  stopping_ = true;
  // The acceptor ends first: it alone fills relays_, and the listener must stay open while it
  // polls.
  acceptor_.join();
  if (listener_ >= 0) close(listener_);
  for (auto& relay : relays_) relay.join();
}

bool RequestCutter::StartsCutRequest(const std::string& bytes) const {
  // Requests begin a client's chunk or follow the end of the one before on a kept connection.
  if (bytes.starts_with(request_start_)) return true;
  // The line break keeps a method name in the middle of a line from counting: "\r\nPOST " matches,
  // "x=POST " does not.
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
  int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in destination = Loopback(upstream_port_);
  if (upstream < 0 ||
      connect(upstream, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0) {
    if (upstream >= 0) close(upstream);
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
      // Only the client's side is searched, so a response that contains such text passes. The
      // chunk is dropped whole, together with any bytes before the match.
      if (side == 0 && StartsCutRequest(std::string(buffer, static_cast<size_t>(got)))) {
        // Set before the listener is shut, so that an acceptor woken by the shutdown finds the
        // flag and ends. shutdown() leaves the descriptor open; the destructor closes it once the
        // acceptor has been joined.
        cut_ = true;
        // No more connections: the listening socket goes with the server.
        shutdown(listener_, SHUT_RDWR);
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
