// Plain TCP: a listener that hands out connections, and connections whose every wait (connecting,
// reading, writing) is bounded by a stall limit. Either may be shut down from another thread while
// its owner waits in it; the owner's wait then fails at once. The descriptor itself is closed only
// when the object is destroyed, so a shutdown never races with a descriptor number being reused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <vector>

#include "platform/base/result.h"

namespace platform::tcp {

// A connected stream socket. Read and Write are for one thread at a time; Shutdown for any.
class Connection {
 public:
  // Connects to `address`, a host (a name, an IPv4 address or an IPv6 address in brackets) and a
  // port joined by a colon. Fails with "dial <address>: <reason>" (kind kNetwork), the reason
  // being "missing port", the resolver's text, the system's ("Connection refused") or
  // "no connection within <n> s" when the stall limit passes first.
  static Result<std::unique_ptr<Connection>> Dial(std::string_view address,
                                                  std::chrono::milliseconds stall_limit);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Fills the front of `out` with what arrives and returns the count; 0 when the peer has ended
  // its side. Fails with "read: <reason>", "read: nothing came for <n> s" or "read: closed"
  // after Shutdown (kind kNetwork).
  Result<size_t> Read(std::span<uint8_t> out);

  // Sends all of `bytes`. Fails with "write: <reason>", "write: the peer took nothing for <n> s"
  // or "write: closed" after Shutdown (kind kNetwork).
  Result<void> Write(std::span<const uint8_t> bytes);

  // Ends the connection in both directions; pending and later reads and writes fail. Any thread,
  // any number of times.
  void Shutdown();

  // How long a read or write may wait for progress.
  void set_stall_limit(std::chrono::milliseconds limit) { stall_limit_ = limit; }

 private:
  friend class Listener;
  Connection(int fd, std::chrono::milliseconds stall_limit) : fd_(fd), stall_limit_(stall_limit) {}
  // Waits until `events` are ready; fails on the stall limit or after Shutdown.
  Result<void> Await(short events, std::string_view operation, std::string_view stall_text);

  const int fd_;
  std::chrono::milliseconds stall_limit_;
  std::atomic<bool> shut_{false};
};

// A listening socket. Accept is for one thread at a time; Shutdown for any.
class Listener {
 public:
  // Listens on every local address (IPv6 and IPv4 where the system has both) on `port`, 0 for a
  // port the system chooses. Fails with "listen :<port>: <reason>" (kind kNetwork).
  static Result<std::unique_ptr<Listener>> Listen(int port);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port listened on.
  int port() const { return port_; }

  // Waits, without a time limit, for the next connection, which gets `stall_limit`. Fails with
  // "accept: <reason>", or "accept: the listener was closed" after Shutdown (kind kNetwork).
  Result<std::unique_ptr<Connection>> Accept(std::chrono::milliseconds stall_limit);

  // Stops listening: a pending Accept and every later one fail, and connection attempts are
  // refused. Any thread, any number of times.
  void Shutdown();

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}

  const int fd_;
  const int port_;
  std::atomic<bool> shut_{false};
};

// The IPv4 addresses of the machine's network interfaces but the loopback ones, in the order the
// system lists them, as numeric text ("192.168.1.20"); an IPv4-mapped IPv6 address counts as its
// IPv4 form. Fails with "cannot list the network addresses: <reason>". Thread-safe.
Result<std::vector<std::string>> LocalIpv4Addresses();

}  // namespace platform::tcp
