// A fake of the comic service for tests and benchmarks: HTTPS on 127.0.0.1 with a certificate of
// the tests' authority, answering every endpoint the client uses with small canned data, and a
// plain-HTTP bootstrap server answering "/init".
//
// Every request must carry the service's full header set with canonical names and a valid
// signature; a request that does not is answered with HTTP 400 and an envelope whose message
// starts with "fake: " and names the fault, and the fault is kept for the test to read. Every
// request is recorded. A test may replace the answer of one path, or make it stall.
//
// Tests reach it through the client's connect step: `ConnectRule()` sends the service's API host
// and the bootstrap address here, `NewClient()` builds a service client with that rule.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http.h"
#include "tests/support/test_server.h"

namespace tovaki::testing {

class FakeQiro {
 public:
  // The credentials the fake accepts until SetCredentials changes them.
  static constexpr std::string_view kEmail = "reader@qiro.invalid";
  static constexpr std::string_view kPassword = "secret-password";
  // The message of a refused sign-in.
  static constexpr std::string_view kBadCredentials = "invalid email or password";
  // The message of a request without a token the fake issued.
  static constexpr std::string_view kUnauthorized = "unauthorized";

  // Starts both servers. Throws std::runtime_error when they cannot be set up.
  FakeQiro();
  // Releases stalled requests, then stops both servers.
  ~FakeQiro();
  FakeQiro(const FakeQiro&) = delete;
  FakeQiro& operator=(const FakeQiro&) = delete;

  // "127.0.0.1:<port>" of the HTTPS service, for `switchAddress2`.
  std::string address() const { return service_->address(); }
  int port() const { return service_->port(); }
  // "127.0.0.1:<port>" of the plain-HTTP bootstrap server.
  std::string bootstrap_address() const { return bootstrap_->address(); }

  // Sends the API base's host:443 to the service and the bootstrap address's host:80 to the
  // bootstrap server; every other address is left alone.
  platform::http::ConnectRule ConnectRule() const;
  // A client like the program's service client (the test set's time limit and trust anchors)
  // that reaches this fake through ConnectRule().
  std::shared_ptr<platform::http::Client> NewClient() const;

  // Answers every request for `path` (no leading "/", no query, escapes as on the request line)
  // with `status` and `body` instead of the canned answer. The header check still runs and its
  // faults are kept, but do not change the answer.
  void Override(const std::string& path, int status, std::string body);
  // Holds every request for `path` without answering until the fake is destroyed or
  // ReleaseStalls() runs.
  void Stall(const std::string& path);
  void ReleaseStalls();
  void ClearOverrides();

  // Sign-in accepts only these from now on.
  void SetCredentials(std::string email, std::string password);
  // A token the fake accepts, as a sign-in would hand out.
  std::string IssueToken();
  // The front-end addresses the bootstrap server lists (default "127.0.0.1", "127.0.0.2").
  void SetInitAddresses(std::vector<std::string> addresses);

  // Every request the HTTPS service received, in arrival order.
  std::vector<RecordedRequest> requests() const { return service_->requests(); }
  // The last request for `path` (as for Override), or nullopt.
  std::optional<RecordedRequest> LastRequest(std::string_view path) const;
  // Requests for `path` (as for Override) so far.
  size_t Count(std::string_view path) const;
  // Requests to the bootstrap server so far.
  std::vector<RecordedRequest> bootstrap_requests() const { return bootstrap_->requests(); }
  // Connections that carried at least one request to the HTTPS service.
  size_t connection_count() const { return service_->connection_count(); }
  // The protocol faults found so far, one text per faulty request ("<target>: <fault>").
  std::vector<std::string> faults() const;
  // Forgets requests, counts and faults.
  void ClearRecord();

 private:
  struct Answer {
    int status = 200;
    std::string body;
  };
  struct PathOverride {
    int status = 200;
    std::string body;
    bool stall = false;
  };

  void Serve(const httplib::Request& request, httplib::Response& response);
  void ServeBootstrap(const httplib::Request& request, httplib::Response& response);
  Answer CannedAnswer(const httplib::Request& request, std::string_view path);
  // Waits until ReleaseStalls() has run once more than the `seen` times.
  void WaitForRelease(uint64_t seen);

  std::unique_ptr<TestServer> service_;
  std::unique_ptr<TestServer> bootstrap_;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  uint64_t releases_ = 0;  // ReleaseStalls() calls so far
  std::map<std::string, PathOverride, std::less<>> overrides_;
  std::map<std::string, size_t, std::less<>> counts_;
  std::vector<std::string> faults_;
  std::string email_{kEmail};
  std::string password_{kPassword};
  std::set<std::string> tokens_;
  size_t next_token_ = 1;
  std::vector<std::string> init_addresses_{"127.0.0.1", "127.0.0.2"};
};

// The fault of a service request's header set and signature, or empty when it is right. `target`
// is the raw request target, `headers` the names and values as they came off the wire.
std::string ServiceProtocolFault(std::string_view method, std::string_view target,
                                 const httplib::Headers& headers);

}  // namespace tovaki::testing
