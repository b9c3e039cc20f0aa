/*
 * Dials, accepts and runs TCP connections on non-blocking sockets, and lists the machine's IPv4
 * addresses. Reads, writes and accepts try the system call first and wait in poll only when it
 * would block, then try again. Each such wait runs in short slices that check an atomic flag,
 * which Shutdown sets from another thread before shutting the socket down. Descriptors are closed
 * in the destructors, so an object must outlive every call still running on it.
 */
#include "platform/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/net/listening_socket.h"

namespace platform::tcp {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices of this length, so that a Shutdown is seen even where the system
// does not wake a waiting poll for it.
constexpr auto kSlice = std::chrono::milliseconds(100);

// Drops needless zeros: 1500 ms gives "1.5 s" and 30000 ms gives "30 s".
std::string Seconds(std::chrono::milliseconds limit) {
  return fmt::format("{:g} s", std::chrono::duration<double>(limit).count());
}

// Waits until `fd` has `events`, `shut` is set or `deadline` passes (none when it is max()).
// Returns 1 when ready, 0 at the deadline, -1 when shut, -2 on a poll error (errno set).
int WaitFor(int fd, short events, const std::atomic<bool>& shut, Clock::time_point deadline) {
  while (true) {
    if (shut.load()) return -1;
    auto now = Clock::now();
    if (now >= deadline) return 0;
    // With 250 ms left the slices are 100, 100 and about 50 ms; a deadline of max() always gives
    // full slices.
    auto slice = std::min<Clock::duration>(kSlice, deadline - now);
    pollfd entry{fd, events, 0};
    // Rounded up to at least 1 ms: a remainder of 0.3 ms cut down to 0 would make poll return at
    // once and the loop spin until the deadline.
    int ready = ::poll(&entry, 1,
                       static_cast<int>(std::max<int64_t>(
                           1, std::chrono::ceil<std::chrono::milliseconds>(slice).count())));
    // An interrupted poll and an elapsed slice both go round again, where the flag and the
    // deadline are checked.
    if (ready < 0 && errno != EINTR) return -2;
    // A hangup or socket error also counts as ready; the caller's next system call then reports
    // it. The flag is read again because a shutdown itself wakes the poll.
    if (ready > 0) return shut.load() ? -1 : 1;
  }
}

Clock::time_point DeadlineAfter(std::chrono::milliseconds limit) { return Clock::now() + limit; }

// Splits "host:port" and "[v6]:port"; false when there is no port.
bool SplitAddress(std::string_view address, std::string& host, std::string& port) {
  if (address.starts_with('[')) {
    // For "[::1]:80" the bracket is found at 4, so the host is the 3 characters from 1, "::1", and
    // the port starts at 6, "80".
    size_t close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon separates the port, so an IPv6 address without brackets loses its last group
    // to the port.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  return !port.empty();
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Dial(std::string_view address,
                                                     std::chrono::milliseconds stall_limit) {
  std::string host;
  std::string port;
  if (!SplitAddress(address, host, port)) {
    return Failf(ErrorKind::kNetwork, "dial {}: missing port", address);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name such as "http" is refused by the resolver.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found)) {
    return Failf(ErrorKind::kNetwork, "dial {}: {}", address, ::gai_strerror(error));
  }
  std::string reason = "no address";
  // One deadline is shared by all candidates: with a limit of 5 s, an address that refuses after 1
  // s leaves 4 s for the rest.
  const auto deadline = DeadlineAfter(stall_limit);
  // The connection has not been handed to anyone yet, so nothing can shut it down and the wait
  // ends only by readiness, deadline or error.
  const std::atomic<bool> never{false};
  for (addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    int fd = ::socket(candidate->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    int error = 0;
    if (::connect(fd, candidate->ai_addr, candidate->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        int ready = WaitFor(fd, POLLOUT, never, deadline);
        if (ready == 0) {
          ::close(fd);
          reason = "no connection within " + Seconds(stall_limit);
          // The shared deadline has passed, so no time is left for further candidates.
          break;
        }
        // A socket turns writable when its connect has finished either way; SO_ERROR tells which,
        // with 0 for success.
        socklen_t length = sizeof error;
        if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
          error = errno;
        }
      }
    }
    if (error != 0) {
      ::close(fd);
      reason = std::strerror(error);
      // The next address may still answer; if none does, the reason of the last one tried is
      // reported.
      continue;
    }
    ::freeaddrinfo(found);
    // Turns off Nagle's algorithm, so small writes are not held back to be merged with later ones.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return std::unique_ptr<Connection>(new Connection(fd, stall_limit));
  }
  ::freeaddrinfo(found);
  return Failf(ErrorKind::kNetwork, "dial {}: {}", address, reason);
}

Connection::~Connection() { ::close(fd_); }

// The deadline starts anew at each call, so the stall limit bounds one wait without progress and
// not a whole transfer.
Result<void> Connection::Await(short events, std::string_view operation,
                               std::string_view stall_text) {
  switch (WaitFor(fd_, events, shut_, DeadlineAfter(stall_limit_))) {
    case 1:
      return {};
    case 0:
      return Failf(ErrorKind::kNetwork, "{}: {} {}", operation, stall_text, Seconds(stall_limit_));
    case -1:
      return Failf(ErrorKind::kNetwork, "{}: closed", operation);
    default:
      return Failf(ErrorKind::kNetwork, "{}: {}", operation, std::strerror(errno));
  }
}

Result<size_t> Connection::Read(std::span<uint8_t> out) {
  // This 0 says nothing about the peer, unlike a 0 for a non-empty `out`.
  if (out.empty()) return 0;
  while (true) {
    if (shut_.load()) return Fail(ErrorKind::kNetwork, "read: closed");
    ssize_t got = ::recv(fd_, out.data(), out.size(), 0);
    if (got >= 0) {
      // After a local Shutdown recv also returns 0; the flag keeps that from passing for the
      // peer's orderly end.
      if (got == 0 && shut_.load()) return Fail(ErrorKind::kNetwork, "read: closed");
      return static_cast<size_t>(got);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Failf(ErrorKind::kNetwork, "read: {}", std::strerror(errno));
    }
    TRY(Await(POLLIN, "read", "nothing came for"));
  }
}

Result<void> Connection::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (shut_.load()) return Fail(ErrorKind::kNetwork, "write: closed");
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      // The system may take only a part: of 10 bytes with 6 taken, the last 4 go into the next
      // round.
      bytes = bytes.subspan(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Failf(ErrorKind::kNetwork, "write: {}", std::strerror(errno));
    }
    TRY(Await(POLLOUT, "write", "the peer took nothing for"));
  }
  return {};
}

void Connection::Shutdown() {
  // Set before the socket is shut down, so that a thread woken by it already finds the flag.
  shut_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::unique_ptr<Listener>> Listener::Listen(int port) {
  // Checked before the narrowing to 16 bits, where 65536 would become 0 and mean any free port.
  if (port < 0 || port > 65535) return Failf(ErrorKind::kNetwork, "listen :{}: invalid port", port);
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(static_cast<uint16_t>(port));
  auto listening = ListeningSocket(reinterpret_cast<sockaddr*>(&any6), sizeof any6,
                                   {.nonblocking = true, .dual_stack = true});
  if (!listening && (listening.error() == EAFNOSUPPORT || listening.error() == EADDRNOTAVAIL)) {
    // No IPv6 on this machine.
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(static_cast<uint16_t>(port));
    listening =
        ListeningSocket(reinterpret_cast<sockaddr*>(&any4), sizeof any4, {.nonblocking = true});
  }
  if (!listening) {
    return Failf(ErrorKind::kNetwork, "listen :{}: {}", port, std::strerror(listening.error()));
  }
  // The port is asked from the socket, since `port` may be 0.
  return std::unique_ptr<Listener>(new Listener(*listening, BoundPort(*listening)));
}

Listener::~Listener() { ::close(fd_); }

Result<std::unique_ptr<Connection>> Listener::Accept(std::chrono::milliseconds stall_limit) {
  while (true) {
    if (shut_.load()) return Fail(ErrorKind::kNetwork, "accept: the listener was closed");
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // A connection taken while Shutdown ran is dropped rather than handed out.
      if (shut_.load()) {
        ::close(fd);
        return Fail(ErrorKind::kNetwork, "accept: the listener was closed");
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      return std::unique_ptr<Connection>(new Connection(fd, stall_limit));
    }
    int error = errno;
    // ECONNABORTED concerns one client that left before it was accepted; the listener itself is
    // still good.
    if (error == EINTR || error == ECONNABORTED) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      if (shut_.load()) return Fail(ErrorKind::kNetwork, "accept: the listener was closed");
      return Failf(ErrorKind::kNetwork, "accept: {}", std::strerror(error));
    }
    // Without a deadline only the poll error needs handling here: readiness leads to the next
    // accept4, and a shutdown to the check at the top of the loop.
    if (WaitFor(fd_, POLLIN, shut_, Clock::time_point::max()) == -2) {
      return Failf(ErrorKind::kNetwork, "accept: {}", std::strerror(errno));
    }
  }
}

void Listener::Shutdown() {
  shut_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::vector<std::string>> LocalIpv4Addresses() {
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) {
    return Failf(ErrorKind::kIo, "cannot list the network addresses: {}", std::strerror(errno));
  }
  std::vector<std::string> addresses;
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr* address = entry->ifa_addr;
    // An interface without an address is listed with a null pointer.
    if (address == nullptr) continue;
    in_addr four;
    if (address->sa_family == AF_INET) {
      four = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    } else if (address->sa_family == AF_INET6 &&
               IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr)) {
      std::memcpy(&four, reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr + 12,
                  sizeof four);
    } else {
      continue;
    }
    if ((ntohl(four.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &four, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  ::freeifaddrs(interfaces);
  return addresses;
}

}  // namespace platform::tcp
