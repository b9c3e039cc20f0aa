/*
 * Makes listening TCP sockets for its callers, who own the returned descriptor, and reads back the
 * port a socket got, which matters when port 0 let the system choose.
 */
#include "platform/net/listening_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

namespace platform::tcp {

std::expected<int, int> ListeningSocket(const sockaddr* address, socklen_t size,
                                        const ListeningSocketOptions& options) {
  const int fd =
      ::socket(address->sa_family,
               SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return std::unexpected(errno);
  int yes = 1, no = 0;
  if (options.reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Both options have to be set before bind, which fixes how the address is claimed.
  if (options.dual_stack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  if (::bind(fd, address, size) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  // The port field is in network byte order and its structure depends on the address family.
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

}  // namespace platform::tcp
