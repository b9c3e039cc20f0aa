// A server that stops between two requests, for tests of what a client leaves behind: a TCP
// relay on 127.0.0.1 in front of a real server that goes dead at a chosen request.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tovaki::testing {

// Relays every connection to `upstream_port` on 127.0.0.1 until a client sends an HTTP request
// of `method` (its request line beginning "<method> "). That request is never passed on: from
// then on every connection is closed and new ones are refused, as when the server process ends.
// Runs until destruction. Throws std::runtime_error when it cannot listen.
class RequestCutter {
 public:
  RequestCutter(int upstream_port, std::string method);
  ~RequestCutter();
  RequestCutter(const RequestCutter&) = delete;
  RequestCutter& operator=(const RequestCutter&) = delete;

  // "http://127.0.0.1:<port>/".
  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Whether the request of `method` came and the relay went dead. Thread-safe.
  bool cut() const { return cut_; }

 private:
  void Accept();
  void Relay(int client);
  // Whether `bytes` from a client hold the start of a request of the method.
  bool StartsCutRequest(const std::string& bytes) const;

  const int upstream_port_;
  const std::string request_start_;  // "<method> "
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_{false};
  std::vector<std::thread> relays_;  // the acceptor's alone until it has ended
  std::thread acceptor_;
};

}  // namespace tovaki::testing
