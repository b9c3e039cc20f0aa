// TCP sockets on 127.0.0.1 for the tests' own servers, proxies and raw clients, which speak
// byte for byte where no library would. Every call is safe from any thread.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

namespace tovaki::testing {

// 127.0.0.1 at `port` (0: any free port, for bind).
sockaddr_in LoopbackAddress(int port);

// A socket listening on 127.0.0.1 at a free port with room for `backlog` connections, which the
// system completes even while nobody accepts them; the port goes to `port`. Throws
// std::runtime_error "<who>: cannot listen" when the system refuses.
int ListenOnLoopback(int backlog, int& port, std::string_view who);

// A connection to `address`, or -1 when it is refused.
int ConnectTo(const sockaddr_in& address);
// A connection to 127.0.0.1:`port` from the loopback address `from`, each read on it waiting at
// most 5 seconds; -1 when it is refused.
int ConnectToLoopback(int port, const std::string& from = "127.0.0.1");

// Writes all `size` bytes of `data`; false once the peer has gone.
bool SendAll(int fd, const char* data, size_t size);
inline bool SendAll(int fd, std::string_view bytes) {
  return SendAll(fd, bytes.data(), bytes.size());
}

}  // namespace tovaki::testing
