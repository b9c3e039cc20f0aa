// HTTP and HTTPS servers on 127.0.0.1 for tests: handlers per method and path pattern, and a record
// of every request that arrived.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_ca.h"

namespace tovaki::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // raw, with the query
  httplib::Headers headers;
  std::string body;
  int remote_port = 0;

  // The first value of header `name` (any case), or empty.
  std::string Header(const std::string& name) const;
};

// A server on 127.0.0.1 and a free port, serving on a thread of its own from Start() until Stop()
// or destruction. Handlers are registered before Start(); a request no handler matches gets 404.
// Idle kept-alive connections are closed by the server after a second.
// Handlers run on the server's pool threads; the record is safe to read from any thread.
class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  virtual ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Routes requests of `method` ("GET", "POST", ...; "GET" also serves "HEAD") whose path matches
  // the whole of `path_pattern` (a regular expression) to `handler`; the first match wins.
  void Handle(const std::string& method, const std::string& path_pattern, Handler handler);
  // Answers `status` with `body` for every request of any method and path no handler matches.
  void Fallback(int status, std::string body);

  // Binds and starts serving; returns once connections are accepted.
  void Start();
  // Stops serving and waits for the pool: handlers still running must end first, and kept-alive
  // connections are dropped after at most a second of idleness. Idempotent.
  void Stop();

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // "<scheme>://127.0.0.1:<port>".
  std::string url() const { return scheme_ + "://" + address(); }

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Connections that carried at least one request: the distinct client ports seen.
  size_t connection_count() const;
  // Forgets the record (requests and connections).
  void ClearRecord();

 protected:
  TestServer(std::unique_ptr<httplib::Server> server, std::string scheme);

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  void Dispatch(const httplib::Request& request, httplib::Response& response);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  std::vector<Route> routes_;
  int fallback_status_ = 404;
  std::string fallback_body_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::set<int> client_ports_;
};

// Plain HTTP.
class HttpServer : public TestServer {
 public:
  HttpServer();
};

// HTTPS with a certificate of the tests' authority, by default for ServiceNames().
class HttpsServer : public TestServer {
 public:
  HttpsServer();
  explicit HttpsServer(const std::vector<std::string>& names);

 private:
  HttpsServer(ServerCertificate certificate);
  ServerCertificate certificate_;
};

}  // namespace tovaki::testing
