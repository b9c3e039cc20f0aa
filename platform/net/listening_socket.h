// The listening socket under the HTTP server and the TCP listener: made, bound, listening, and
// the port it took.
#pragma once

#include <sys/socket.h>

#include <expected>

namespace platform::tcp {

struct ListeningSocketOptions {
  bool nonblocking = false;    // accepts never wait (SOCK_NONBLOCK)
  bool reuse_address = false;  // SO_REUSEADDR: a restarted server takes its port back at once
  bool dual_stack = false;     // an IPv6 socket also takes IPv4 connections (IPV6_V6ONLY off)
};

// A close-on-exec stream socket bound to `address` and listening, or the errno of the step that
// failed (nothing is left open then).
std::expected<int, int> ListeningSocket(const sockaddr* address, socklen_t size,
                                        const ListeningSocketOptions& options);

// The port the socket `fd` is bound to.
int BoundPort(int fd);

}  // namespace platform::tcp
