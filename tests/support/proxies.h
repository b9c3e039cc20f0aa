// Proxies for tests on 127.0.0.1: Debian's microsocks as the SOCKS5 server and a small HTTP
// CONNECT proxy of the tests' own; and a listener that never answers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovaki::testing {

// A loopback port nothing listens on at the moment of the call.
int FreePort();

// A loopback port whose connections the system accepts and nobody ever reads or answers: a
// server that has stopped responding. Closed at destruction. Throws std::runtime_error when no
// port can be had.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A microsocks process on 127.0.0.1 and a free port, killed at destruction. With a user name it
// accepts only that user name and password.
class Microsocks {
 public:
  Microsocks() : Microsocks("", "") {}
  Microsocks(const std::string& user, const std::string& password);
  ~Microsocks();
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// An HTTP proxy that serves CONNECT only (anything else gets 405) and tunnels to the "host:port"
// that `routes` maps the requested target to; an unmapped target gets 502. Real proxies resolve
// the service's names; this one knows where the tests' fakes are. Runs until destruction.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::map<std::string, std::string> routes);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The CONNECT targets received, in order. Thread-safe.
  std::vector<std::string> targets() const;

 private:
  void Accept();
  void Serve(int client);

  std::map<std::string, std::string> routes_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tovaki::testing
