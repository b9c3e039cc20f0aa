/*
 * Runs the HTTP client over real loopback sockets and checks both what it returns and what the
 * servers recorded. A typical test registers routes, starts a server, builds a client from
 * adjusted options, sends a request, then compares the answer with the server's log of requests
 * and connections. Names under ".invalid" do not resolve, so requests to them reach a test server
 * only through a connect rule that swaps the TCP destination. Status codes such as 404 come back
 * as ordinary responses, while refused connections, bad certificates, timeouts and forbidden
 * redirects come back as errors. Routes are set before the server starts, and the log is cleared
 * between cases that share a server.
 */
#include "platform/net/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qiro/settings.h"
#include "tests/support/proxies.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_server.h"
#include "tests/support/wait.h"

namespace platform::http {
namespace {

using tovaki::testing::ConnectProxy;
using tovaki::testing::HttpServer;
using tovaki::testing::HttpsServer;
using tovaki::testing::Microsocks;
using tovaki::testing::TestCa;
using TestServerHandler = tovaki::testing::TestServer::Handler;

// Sets only the URL. Tests that need another method, a body, headers or a login fill them in on
// the returned request.
Request Get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// Options that trust the tests' authority, changed by `adjust`.
std::shared_ptr<Client> MakeClient(const std::function<void(ClientOptions&)>& adjust = {}) {
  ClientOptions options;
  options.extra_ca_file = TestCa::Get().ca_file();
  // Runs after the authority is set, so a test may override that option as well as the others.
  if (adjust) adjust(options);
  auto client = Client::Create(std::move(options));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return one. After a failure the caller gets a null pointer and the reason is already in the
  // test log.
  EXPECT_TRUE(client.has_value()) << client.error().message;
  return client.value_or(nullptr);
}

// Sends every connection for `host:port` to `destination` and records the addresses asked about.
struct RecordingRule {
  std::string from;
  std::string destination;
  // Held by shared pointer because the rule works on a copy of this struct: copy and original then
  // append to and read from the same list. The mutex is shared for the same reason.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  ConnectRule Rule() const {
    // Captures the whole struct by value, so the client may keep the rule after the RecordingRule
    // that made it is gone.
    return [*this](std::string_view address) -> std::optional<std::string> {
      // Clients send from several threads in some tests, so the rule can run concurrently. Tests
      // read the list without the lock, which holds only because they do so after their requests
      // have returned.
      std::lock_guard lock(*mutex);
      asked->emplace_back(address);
      if (address == from) return destination;
      // No value means the address is left as it is, and the client then connects to it unchanged.
      return std::nullopt;
    };
  }
};

void EchoRoutes(tovaki::testing::TestServer& server) {
  server.Handle("GET", "/hello", [](const httplib::Request& request, httplib::Response& response) {
    response.set_header("X-Reply", "Yes");
    // Echoing the Host header lets a test tell which name the request carried, independent of the
    // address the connection went to.
    response.set_content("hello " + request.get_header_value("Host"), "text/plain");
  });
  server.Handle("POST", "/echo", [](const httplib::Request& request, httplib::Response& response) {
    // A status other than the usual 200 shows that the client reports what the server sent.
    response.status = 201;
    response.set_content(request.body, "application/octet-stream");
  });
  server.Handle("GET", "/moved", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/hello", 302);
  });
}

TEST(HttpClientTest, SendsMethodHeadersAndBodyAndReadsAnyStatus) {
  HttpServer server;
  EchoRoutes(server);
  server.Fallback(404, "no such page");
  server.Start();
  auto client = MakeClient();

  std::string body(100'000, 'b');  // large enough that an "Expect: 100-continue" would show
  Request post = Get(server.url() + "/echo?q=1");
  post.method = "POST";
  post.headers = {{"app-build-version", "45"}};
  post.body = body;
  auto posted = client->Send(post);
  ASSERT_TRUE(posted.has_value()) << posted.error().message;
  EXPECT_EQ(posted->status, 201);
  // Compared inside EXPECT_TRUE so that a mismatch prints only the size, not two strings of
  // 100,000 bytes.
  EXPECT_TRUE(posted->body == body) << posted->body.size() << " bytes came back";
  EXPECT_GT(posted->time_to_head.count(), 0);
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/echo?q=1");
  EXPECT_EQ(seen.Header("app-build-version"), "45");
  EXPECT_EQ(seen.Header("Expect"), "");
  EXPECT_EQ(seen.Header("Content-Type"), "") << "no header of the client's own";

  auto hello = client->Send(Get(server.url() + "/hello"));
  ASSERT_TRUE(hello.has_value()) << hello.error().message;
  EXPECT_EQ(hello->status, 200);
  bool found = false;
  // The server sends "X-Reply", so this matches only if the client lower-cased the name. The flag
  // gathers over the whole list because the server adds headers of its own.
  for (const auto& [name, value] : hello->headers) found |= name == "x-reply" && value == "Yes";
  EXPECT_TRUE(found) << "response header names come lower-cased";

  // An unrouted path gets the fallback's 404. It is still a value, not an error: Send fails only
  // when no acceptable answer was obtained.
  auto missing = client->Send(Get(server.url() + "/nothing"));
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such page");

  // No route handles this path, so the fallback answers it. That does not matter here, since the
  // server records the request either way and only the record is checked.
  Request put_request = Get(server.url() + "/put");
  put_request.method = "PUT";
  put_request.body = "x";
  auto put = client->Send(put_request);
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(server.requests().back().method, "PUT");
  EXPECT_EQ(server.requests().back().body, "x");
}

TEST(HttpClientTest, FollowsRedirectsOnlyWhenAsked) {
  HttpServer server;
  EchoRoutes(server);
  server.Start();
  // Default options do not follow redirects, so the 302 itself is the answer.
  auto kept = MakeClient()->Send(Get(server.url() + "/moved"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, 302);
  auto followed = MakeClient([&](ClientOptions& o) {
                    o.follow_redirects = FollowRedirects::kYes;
                  })->Send(Get(server.url() + "/moved"));
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status, 200);
  // The Location was the relative "/hello". It resolves against the URL that was asked, so the
  // second request names the same host and port.
  EXPECT_EQ(followed->body, "hello " + server.address());
  bool stale_location = false;
  for (const auto& [name, value] : followed->headers) stale_location |= name == "location";
  EXPECT_FALSE(stale_location) << "headers are those of the final answer";
}

// A server that redirects by the path: "/to/<status>/<url-escaped target>".
class HttpRedirectTest : public ::testing::Test {
 protected:
  // Sets up a TLS server and a plain one that share the echo handler, so a redirect between the
  // two schemes can be observed. Both must be running before Following is called, because it reads
  // their addresses.
  void SetUp() override {
    server_.Handle("GET", "/to/.*", Redirect());
    server_.Handle("POST", "/to/.*", Redirect());
    server_.Handle("HEAD", "/to/.*", Redirect());
    server_.Handle("GET", "/loop", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/loop", 302);
    });
    // "/slow/<n>": a while later, a redirect to "/slow/<n - 1>"; "/slow/0" answers.
    server_.Handle("GET", "/slow/.*",
                   [](const httplib::Request& request, httplib::Response& response) {
                     // "/slow/" is six characters long, so "/slow/5" leaves "5". The chain from
                     // there makes six requests, counting down to "/slow/0".
                     int left = std::stoi(request.path.substr(6));
                     std::this_thread::sleep_for(std::chrono::milliseconds(300));
                     if (left == 0) {
                       response.set_content("arrived", "text/plain");
                     } else {
                       response.set_redirect("/slow/" + std::to_string(left - 1), 302);
                     }
                   });
    auto echo = [](const httplib::Request& request, httplib::Response& response) {
      // Reports what survived the redirect on one line, for example "POST api.qiro.invalid
      // body=payload auth=secret". Cookies are not in it, so a test about them has to look at the
      // recorded requests.
      response.set_content(request.method + " " + request.get_header_value("Host") + " body=" +
                               request.body + " auth=" + request.get_header_value("Authorization"),
                           "text/plain");
    };
    server_.Handle("GET", "/echo", echo);
    server_.Handle("POST", "/echo", echo);
    server_.Start();
    plain_.Handle("GET", "/echo", echo);
    plain_.Start();
  }

  static TestServerHandler Redirect() {
    return [](const httplib::Request& request, httplib::Response& response) {
      std::string rest = request.path.substr(4);
      int status = std::stoi(rest.substr(0, 3));
      response.set_redirect(rest.substr(4), status);
    };
  }

  // Every connection for the service's names goes to the test server.
  // Port 80 of those names goes to the plain server instead, and port 8443 to the test server too.
  std::shared_ptr<Client> Following(std::chrono::milliseconds whole_request_limit = {},
                                    FollowRedirects follow = FollowRedirects::kYes) {
    // Copied into locals so that the lambdas hold the addresses by value. The rule lives on inside
    // the client after this function returns.
    std::string destination = server_.address();
    std::string plain = plain_.address();
    return MakeClient([=](ClientOptions& o) {
      o.follow_redirects = follow;
      o.whole_request_limit = whole_request_limit;
      o.connect_rule = [=](std::string_view address) -> std::optional<std::string> {
        // Matching the end of the address covers "api", "img" and "API" alike. The colon before
        // the port keeps ":8443" from matching ":443", so each port needs its own test.
        if (address.ends_with("qiro.invalid:443") || address.ends_with("qiro.invalid:8443"))
          return destination;
        if (address.ends_with("qiro.invalid:80")) return plain;
        return std::nullopt;
      };
    });
  }

  // Sends through a new client each time, so no connection or credential carries over between
  // calls. The path goes directly after the host and must start with a slash.
  Result<Response> Send(std::string method, std::string path, std::optional<std::string> body = {},
                        std::string host = "api.qiro.invalid",
                        FollowRedirects follow = FollowRedirects::kYes) {
    Request request = Get("https://" + host + path);
    request.method = std::move(method);
    request.body = std::move(body);
    // Attaches credentials in three forms: two headers written by the caller and a login. A
    // redirect to another origin must not carry them along.
    request.headers = {{"Authorization", "secret"}, {"Cookie", "session"}};
    request.login = Login{"user", "password"};
    return Following({}, follow)->Send(request);
  }

  HttpsServer server_;
  HttpServer plain_;
};

// The first hop goes to "api" and the second to "img". Neither name resolves, so reaching the echo
// proves that the connect rule was consulted for the redirect's host too.
TEST_F(HttpRedirectTest, FollowsThroughTheConnectionStepOfEachHost) {
  auto response = Send("GET", "/to/302/https://img.qiro.invalid/echo");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "GET img.qiro.invalid body= auth=")
      << "credentials stay with their host";
  bool stale_location = false;
  for (const auto& [name, value] : response->headers) stale_location |= name == "location";
  EXPECT_FALSE(stale_location) << "headers are those of the final answer";
  EXPECT_GE(response->time_to_head.count(), 0);
}

TEST_F(HttpRedirectTest, RewritesTheMethodAsBrowsersDo) {
  struct Case {
    std::string status;
    std::string echoed;
  };
  // After 301, 302 and 303 a POST goes on as a GET without its body; 307 and 308 repeat method and
  // body. Authorization stays throughout because the target is on the same host.
  const Case cases[] = {
      {"301", "GET api.qiro.invalid body= auth=secret"},
      {"302", "GET api.qiro.invalid body= auth=secret"},
      {"303", "GET api.qiro.invalid body= auth=secret"},
      {"307", "POST api.qiro.invalid body=payload auth=secret"},
      {"308", "POST api.qiro.invalid body=payload auth=secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The double slash is intended. "/to/303//echo" splits into 303 and the relative target
    // "/echo", which keeps the request on the same host.
    auto response = Send("POST", "/to/" + c.status + "//echo", "payload");
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, c.echoed);
  }
}

// Credentials go on only to the same scheme, host and port.
TEST_F(HttpRedirectTest, CredentialsStayBehindOnAnyChangeOfSchemeHostOrPort) {
  struct Case {
    std::string location;
    std::string echoed;
  };
  // The second case differs only in letter case and in spelling out the default port, so it counts
  // as the same origin and keeps the credentials. The others change the port, the scheme or the
  // host, and one such change is enough to drop them.
  const Case cases[] = {
      {"https://api.qiro.invalid/echo", "GET api.qiro.invalid body= auth=secret"},
      {"https://API.qiro.invalid:443/echo", "GET API.qiro.invalid body= auth=secret"},
      {"https://api.qiro.invalid:8443/echo", "GET api.qiro.invalid:8443 body= auth="},
      {"http://api.qiro.invalid/echo", "GET api.qiro.invalid body= auth="},
      {"https://img.qiro.invalid/echo", "GET img.qiro.invalid body= auth="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto response = Send("GET", "/to/302/" + c.location);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, c.echoed);
  }
  // The echo does not show cookies, so they are checked in the plain server's record, which holds
  // the request of the clear-text case.
  for (const auto& request : plain_.requests()) {
    EXPECT_EQ(request.Header("Cookie"), "");
    EXPECT_EQ(request.Header("Authorization"), "");
  }
}

TEST_F(HttpRedirectTest, SecureOnlyRefusesARedirectToClearText) {
  auto refused = Send("GET", "/to/302/http://api.qiro.invalid/echo", std::nullopt,
                      "api.qiro.invalid", FollowRedirects::kSecureOnly);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (Error{ErrorKind::kService,
                   "refused a redirect from https to http://api.qiro.invalid/echo"}));
  // The refusal comes before any request is made to the clear-text target.
  EXPECT_EQ(plain_.request_count(), 0u);
  // A redirect that stays on https is still followed in this mode, and the credentials go with it
  // because the origin is unchanged.
  auto followed = Send("GET", "/to/307/https://api.qiro.invalid/echo", std::nullopt,
                       "api.qiro.invalid", FollowRedirects::kSecureOnly);
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->body, "GET api.qiro.invalid body= auth=secret");
}

TEST_F(HttpRedirectTest, StopsAfterTenRedirects) {
  auto response = Send("GET", "/loop");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message, "stopped after 10 redirects");
  // The original request plus ten followed redirects make eleven. The eleventh redirect answer is
  // the one that ends the chain.
  EXPECT_EQ(server_.request_count(), 11u);
}

// Each hop stays well within the limit; the chain does not.
TEST_F(HttpRedirectTest, TheWholeRequestLimitCoversTheWholeChain) {
  auto response =
      Following(std::chrono::milliseconds(1000))->Send(Get("https://api.qiro.invalid/slow/5"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message,
            "Timeout was reached: the whole request took longer than 1000 milliseconds");
  // Every hop takes at least 300 milliseconds, so answers come no earlier than 300, 600 and 900.
  // The fourth request can start before the limit of 1000, a fifth cannot. The full chain would
  // need 1800.
  EXPECT_LE(server_.request_count(), 4u);
}

TEST(HttpClientTest, IgnoresProxiesOfTheEnvironment) {
  HttpServer server;
  EchoRoutes(server);
  server.Start();
  // The test relies on nothing answering at this port, so a client that heeded either variable
  // would fail to connect. The target is plain http, to which both variables would apply.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "socks5://127.0.0.1:9", 1);
  auto response = MakeClient()->Send(Get(server.url() + "/hello"));
  // The environment belongs to the whole process. Restoring it before the assertions keeps a
  // failed ASSERT, which returns at once, from leaving the variables set for later tests.
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
}

TEST(HttpClientTest, TrustsTheExtraAuthorityBesideTheSystemStore) {
  HttpsServer server;
  EchoRoutes(server);
  server.Start();
  auto trusted =
      MakeClient()->Send(Get("https://localhost:" + std::to_string(server.port()) + "/hello"));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  EXPECT_EQ(trusted->body, "hello localhost:" + std::to_string(server.port()));

  // Built without MakeClient, so the tests' authority is not added and the server's certificate
  // has no known issuer.
  auto system_only = Client::Create({});
  ASSERT_TRUE(system_only.has_value());
  auto untrusted = (*system_only)->Send(Get(server.url() + "/hello"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().message.find("SSL certificate problem"), std::string::npos)
      << untrusted.error().message;
  EXPECT_EQ(server.request_count(), 1u) << "only the trusted request arrived";
}

TEST(HttpClientTest, ConnectRuleChangesOnlyTheTcpDestination) {
  HttpsServer server;
  EchoRoutes(server);
  server.Start();
  RecordingRule rule{.from = "api.qiro.invalid:443", .destination = server.address()};
  auto client = MakeClient([&](ClientOptions& o) { o.connect_rule = rule.Rule(); });

  auto response = client->Send(Get("https://api.qiro.invalid/hello"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "hello api.qiro.invalid") << "Host keeps the request's name";
  // The rule is asked with host and port, the port being 443 even though the URL leaves it out.
  EXPECT_EQ(rule.asked->at(0), "api.qiro.invalid:443");

  // The name is kept for the certificate check too: a certificate for another name fails.
  HttpsServer other({"other.invalid"});
  EchoRoutes(other);
  other.Start();
  RecordingRule to_other{.from = "api.qiro.invalid:443", .destination = other.address()};
  auto wrong = MakeClient([&](ClientOptions& o) {
                 o.connect_rule = to_other.Rule();
               })->Send(Get("https://api.qiro.invalid/hello"));
  ASSERT_FALSE(wrong.has_value());
  // The message names the host that was requested, not the destination the rule chose, which shows
  // which name the certificate was checked against.
  EXPECT_NE(wrong.error().message.find("api.qiro.invalid"), std::string::npos)
      << wrong.error().message;
  // The TLS handshake failed, so no HTTP request was sent to the wrong server.
  EXPECT_EQ(other.request_count(), 0u);

  // An address the rule keeps is connected to as it is: ".invalid" never resolves.
  auto kept = client->Send(Get("https://kept.qiro.invalid:8443/hello"));
  ASSERT_FALSE(kept.has_value());
  // The rule was asked about this address and declined it, so the client went on to resolve the
  // name itself.
  EXPECT_EQ(rule.asked->back(), "kept.qiro.invalid:8443");
  // A resolver that cannot answer in time says "Resolving timed out": the name did not resolve.
  EXPECT_THAT(kept.error().message, ::testing::ContainsRegex("[Rr]esolv"));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClientTest, ConnectRuleMayNameAnIpv6Destination) {
  // A server on ::1: the test server binds 127.0.0.1 only, so listen with httplib directly.
  auto certificate = TestCa::Get().Issue({"api.qiro.invalid"});
  httplib::SSLServer server(certificate.cert_file().c_str(), certificate.key_file().c_str());
  server.Get("/six", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("six", "text/plain");
  });
  // Binding before the thread starts makes the port known here. A result of zero or less means the
  // address could not be bound, and the test is skipped on such machines.
  int port = server.bind_to_any_port("::1");
  if (port <= 0) GTEST_SKIP() << "no IPv6 loopback";
  std::thread serving([&] { server.listen_after_bind(); });
  // EXPECT, not ASSERT: returning early would destroy a joinable thread, which terminates the
  // process. For the same reason the response is checked only after stop and join.
  EXPECT_TRUE(tovaki::testing::WaitUntil([&] { return server.is_running(); }))
      << "the IPv6 server did not start";

  // The brackets in the destination separate the colons of the IPv6 address from the one before
  // the port.
  RecordingRule rule{.from = "api.qiro.invalid:443",
                     .destination = "[::1]:" + std::to_string(port)};
  auto response = MakeClient([&](ClientOptions& o) {
                    o.connect_rule = rule.Rule();
                  })->Send(Get("https://api.qiro.invalid/six"));
  server.stop();
  serving.join();
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "six");
}

TEST(HttpClientTest, ReusesConnectionsAcrossRequestsAndThreads) {
  HttpsServer server;
  EchoRoutes(server);
  server.Start();
  RecordingRule rule{.from = "api.qiro.invalid:443", .destination = server.address()};
  auto client = MakeClient([&](ClientOptions& o) { o.connect_rule = rule.Rule(); });
  // Sent one after another, so each request finds the connection of the one before it idle and a
  // single connection serves all twenty.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client->Send(Get("https://api.qiro.invalid/hello")));
  EXPECT_EQ(server.connection_count(), 1u);

  constexpr int kThreads = 8;
  // The threads only count failures, and the main thread asserts on the total after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!client->Send(Get("https://api.qiro.invalid/hello"))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Twenty requests from the loop above and 8 times 50 from the threads make 420, so none was lost
  // or sent twice.
  EXPECT_EQ(server.request_count(), 20u + kThreads * 50);
  // The bound is nine: the connection left from the sequential part and at most one for each of
  // the eight threads.
  EXPECT_LE(server.connection_count(), 1u + kThreads)
      << "one connection per concurrent request at most";
}

// A plain-HTTP server that answers the first request of every connection, keeps the connection
// open as if for another, and closes it when the next request comes: each later request of a
// client then finds its kept-alive connection dead and goes again on a fresh one.
class OneAnswerPerConnection {
 public:
  // Listens on a port picked by the system and starts the thread that serves connections one at a
  // time. The port and the listener are set before the thread starts, so it needs no lock to read
  // them.
  OneAnswerPerConnection() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port was left at zero, so the system assigns one in bind and getsockname writes it back
    // into the same structure. The checks stop at the first call that fails.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int connection = accept(listener_, nullptr, nullptr);
        // Accept fails once the destructor has shut the listener down, and this is how the thread
        // ends.
        if (connection < 0) return;
        for (int requests = 0;; ++requests) {
          std::string head;
          // Reads one byte at a time to stop exactly at the blank line that ends the request head.
          // If the peer closes first, the head stays incomplete and the connection is dropped
          // below.
          char byte;
          while (!head.ends_with("\r\n\r\n") && recv(connection, &byte, 1, 0) == 1) head += byte;
          // With the counter at 0 the request is answered; with it at 1 the whole head has been
          // read and the connection is closed without a reply.
          if (!head.ends_with("\r\n\r\n") || requests == 1) break;
          // The Content-Length tells the client that the answer is complete while the connection
          // stays open, so it keeps the connection for reuse. MSG_NOSIGNAL turns a write to a
          // closed peer into an error instead of a signal that would end the process.
          std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)!send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        close(connection);
      }
    });
  }
  ~OneAnswerPerConnection() {
    // The order matters: shutdown wakes the thread out of accept, join waits for it, and only then
    // is the descriptor closed. Closing earlier would let the system reuse the number while the
    // thread still held it.
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
};

TEST(HttpClientTest, GoesOnOverFreshConnectionsHoweverOftenKeptOnesDie) {
  // Declared before the client so that it is destroyed after it. Its thread may be waiting for
  // another request on the kept connection, and the join returns only once the client's side has
  // closed.
  OneAnswerPerConnection server;
  auto client = MakeClient();
  // Only the first request starts without a kept connection. Each of the other nine may meet one
  // that dies, so a client that gave up after some number of such failures would show here.
  for (int n = 0; n < 10; ++n) {
    auto response = client->Send(Get(server.url()));
    ASSERT_TRUE(response.has_value()) << "request " << n << ": " << response.error().message;
    EXPECT_EQ(response->body, "ok");
  }
}

TEST(HttpClientTest, StopsAtTheWholeRequestLimit) {
  HttpServer server;
  std::mutex mutex;
  std::condition_variable released_signal;
  bool released = false;
  server.Handle("GET", "/stall", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    // Waits on a flag, so it does not matter whether the release comes before or after the handler
    // gets here.
    released_signal.wait(lock, [&] { return released; });
    response.set_content("late", "text/plain");
  });
  server.Start();
  auto response = MakeClient([&](ClientOptions& o) {
                    o.whole_request_limit = std::chrono::milliseconds(200);
                  })->Send(Get(server.url() + "/stall"));
  {
    // The handler is released before the first ASSERT, since a failed one returns at once and
    // would leave the handler waiting.
    std::lock_guard lock(mutex);
    released = true;
  }
  released_signal.notify_all();
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().message.starts_with("Timeout was reached"))
      << response.error().message;
}

// A server that accepts and never answers ends the request at the stall limit; one that keeps
// sending, however slowly and for however long, is never cut.
TEST(HttpClientTest, EndsARequestThatReceivesNothingForTheStallLimit) {
  auto client = MakeClient([](ClientOptions& o) { o.stall_limit = std::chrono::seconds(1); });
  tovaki::testing::SilentListener silent;
  auto stalled = client->Send(Get("http://" + silent.address() + "/"));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().message, "Timeout was reached: nothing received for 1 seconds");

  HttpServer server;
  server.Handle("GET", "/drip", [](const httplib::Request&, httplib::Response& response) {
    // The provider is called again and again with the number of bytes sent so far. It writes one
    // byte per call and finishes at offset 8, so the body takes about 2.4 seconds. That is well
    // past the stall limit of one second, yet no single gap exceeds 300 milliseconds.
    response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 8) {
        sink.done();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sink.write("x", 1);
      }
      return true;
    });
  });
  server.Start();
  // Unencoded: a gzip stream would hold the drops back in the server's compressor.
  Request drip = Get(server.url() + "/drip");
  drip.headers = {{"Accept-Encoding", "identity"}};
  auto dripped = client->Send(drip);
  ASSERT_TRUE(dripped.has_value()) << dripped.error().message;
  EXPECT_EQ(dripped->body, "xxxxxxxx");
}

TEST(HttpClientTest, OffersTheLoginOnlyToAChallengeAndInItsScheme) {
  HttpServer server;
  // Builds a handler that answers 401 and lists the given schemes until an Authorization header
  // arrives. It accepts whatever value the header has, so the credentials are checked through the
  // server's record instead.
  auto challenge = [](std::vector<std::string> schemes) {
    return [schemes](const httplib::Request& request, httplib::Response& response) {
      if (request.has_header("Authorization")) return response.set_content("in", "text/plain");
      response.status = 401;
      for (const auto& scheme : schemes) {
        // Each scheme is added as a header of its own, so the client has to look at more than the
        // first one.
        response.headers.emplace("WWW-Authenticate", scheme + " realm=\"r\", nonce=\"n1\"");
      }
    };
  };
  server.Handle("PUT", "/open", [](const httplib::Request&, httplib::Response&) {});
  server.Handle("PUT", "/basic", challenge({"Basic"}));
  server.Handle("PUT", "/both", challenge({"Basic", "Digest"}));
  server.Start();
  struct Case {
    std::string path;
    std::vector<std::string> authorizations;  // of each request that arrived; "" for none
  };
  // An open route gets one request without credentials, although a login was given. A challenged
  // route gets a second request that carries them, and where both schemes are offered Digest is
  // chosen over Basic.
  const Case cases[] = {
      {"/open", {""}},
      {"/basic", {"", "Basic dTpwQHNz"}},
      {"/both", {"", "Digest"}},
  };
  for (const auto& [path, authorizations] : cases) {
    server.ClearRecord();
    Request request = Get(server.url() + path);
    request.method = "PUT";
    request.body = "file";
    request.login = Login{"u", "p@ss"};
    auto response = MakeClient()->Send(request);
    ASSERT_TRUE(response.has_value()) << path << ": " << response.error().message;
    EXPECT_EQ(response->status, 200) << path;
    std::vector<std::string> seen;
    for (const auto& arrived : server.requests()) {
      std::string authorization = arrived.Header("Authorization");
      // The rest of a Digest header is computed from the nonce and differs from run to run, so
      // only the scheme is compared.
      seen.push_back(authorization.starts_with("Digest ") ? "Digest" : authorization);
      EXPECT_EQ(arrived.body, "file") << path << ": the body goes again with the answer";
    }
    EXPECT_EQ(seen, authorizations) << path;
  }

  // A client reuses its transfer handles: the next request without a login must not inherit one.
  auto client = MakeClient();
  Request with_login = Get(server.url() + "/basic");
  with_login.method = "PUT";
  with_login.body = "file";
  with_login.login = Login{"u", "p@ss"};
  ASSERT_EQ(client->Send(with_login)->status, 200);
  // Drops the earlier exchange from the record, so the counts below cover only the request without
  // a login.
  server.ClearRecord();
  Request without = with_login;
  without.login.reset();
  auto refused = client->Send(without);
  ASSERT_TRUE(refused.has_value()) << refused.error().message;
  EXPECT_EQ(refused->status, 401);
  // With no login to offer, the 401 is the final answer and the request is not repeated.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].Header("Authorization"), "");
}

TEST(HttpClientTest, ReadsNoFurtherThanTheBodyLimit) {
  HttpServer server;
  server.Handle("GET", "/sized", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hello", "text/plain");
  });
  server.Handle("GET", "/chunked", [](const httplib::Request&, httplib::Response& response) {
    // A chunked answer announces no length, so the limit can only take effect by counting while
    // reading: 3 bytes fit within 4, the next 2 bring the total to 5.
    response.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("hel", 3);
      sink.write("lo", 2);
      sink.done();
      return true;
    });
  });
  server.Start();
  for (std::string path : {"/sized", "/chunked"}) {
    // The body has five bytes. A limit equal to its size lets it through, so the limit is
    // inclusive, and one byte less fails.
    for (size_t limit : {5, 4}) {
      Request request = Get(server.url() + path);
      request.max_body_size = limit;
      auto response = MakeClient()->Send(request);
      if (limit == 5) {
        ASSERT_TRUE(response.has_value()) << path << ": " << response.error().message;
        EXPECT_EQ(response->body, "hello") << path;
      } else {
        ASSERT_FALSE(response.has_value()) << path;
        EXPECT_EQ(response.error(), (Error{ErrorKind::kService, "answer larger than 4 bytes"}))
            << path << ": " << response.error().message;
      }
    }
  }
}

TEST(HttpClientTest, SpeaksOnlyHttpAndHttps) {
  // Client creation succeeds here; the scheme of the URL is judged for each request when it is
  // sent.
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    auto response = MakeClient()->Send(Get(url));
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_TRUE(response.error().message.starts_with("Unsupported protocol"))
        << response.error().message;
  }
}

TEST(HttpClientTest, ReportsARefusedConnection) {
  int port = tovaki::testing::FreePort();
  auto response = MakeClient()->Send(Get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message.find("Couldn't connect to server"), std::string::npos)
      << response.error().message;
}

TEST(HttpClientTest, GoesThroughSocksProxies) {
  HttpsServer server;
  EchoRoutes(server);
  server.Start();
  Microsocks open_proxy;
  // The password contains "@" and ":", which would be taken as separators in a proxy URL. They are
  // written as %40 and %3A, and the client must decode them before logging in.
  Microsocks closed_proxy("reader", "p@ss:word");
  struct Case {
    std::string proxy;
    bool reaches;
  };
  // Covers both SOCKS5 spellings, an upper-case scheme, and a wrong and a missing login. The last
  // two must fail at the proxy, before anything reaches the server.
  const Case cases[] = {
      {"socks5://" + open_proxy.address(), true},
      {"socks5h://" + open_proxy.address(), true},
      {"SOCKS5H://" + open_proxy.address(), true},
      {"socks5://reader:p%40ss%3Aword@" + closed_proxy.address(), true},
      {"socks5h://reader:p%40ss%3Aword@" + closed_proxy.address(), true},
      {"socks5h://reader:wrong@" + closed_proxy.address(), false},
      {"socks5h://" + closed_proxy.address(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    server.ClearRecord();
    // The proxy receives the destination the rule chose.
    RecordingRule rule{.from = "api.qiro.invalid:443", .destination = server.address()};
    auto response = MakeClient([&](ClientOptions& o) {
                      o.proxy = c.proxy;
                      o.connect_rule = rule.Rule();
                    })->Send(Get("https://api.qiro.invalid/hello"));
    EXPECT_EQ(response.has_value(), c.reaches) << (response ? "" : response.error().message);
    if (response) {
      EXPECT_EQ(response->body, "hello api.qiro.invalid");
    }
    EXPECT_EQ(server.request_count(), c.reaches ? 1u : 0u);
  }
}

TEST(HttpClientTest, UsesPort1080WhenTheSocksAddressHasNone) {
  // Nothing listens on port 1080 of the loopback in the tests' world, so the connection is refused
  // by the system rather than by a proxy at some other port.
  auto response = MakeClient([&](ClientOptions& o) {
                    o.proxy = "socks5://127.0.0.1";
                  })->Send(Get("http://127.0.0.1:9/"));
  ASSERT_FALSE(response.has_value());
  // The requested URL has port 9, so 1080 in the message can only be the port assumed for the
  // proxy.
  EXPECT_NE(response.error().message.find("1080"), std::string::npos) << response.error().message;
}

TEST(HttpClientTest, RefusesOtherProxySchemesBeforeSendingAnything) {
  HttpServer server;
  EchoRoutes(server);
  server.Start();
  // A proxy that really listens, so the empty target list at the end means the client never asked
  // it for a tunnel.
  ConnectProxy http_proxy({});
  struct Case {
    std::string proxy;
    std::string error;
  };
  // The error gives the scheme in lower case. An address without "://" is read as a URL too, so
  // the host in "localhost:1080" is taken for its scheme.
  const Case cases[] = {
      {"http://" + http_proxy.address(), "proxy: unknown scheme: http"},
      {"HTTPS://" + http_proxy.address(), "proxy: unknown scheme: https"},
      {"ftp://" + http_proxy.address(), "proxy: unknown scheme: ftp"},
      {"socks4://" + http_proxy.address(), "proxy: unknown scheme: socks4"},
      {"localhost:1080", "proxy: unknown scheme: localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto client = MakeClient([&](ClientOptions& o) { o.proxy = c.proxy; });
    // The unsupported scheme is reported by Send, not by creation, and the second attempt shows
    // that the same client keeps refusing.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto response = client->Send(Get(server.url() + "/hello"));
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().message, c.error);
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(http_proxy.targets().empty());
}

TEST(HttpClientTest, UnparsableProxyAddressFailsCreation) {
  // These fail as URLs: no host, a port above 65535, a scheme that would begin with a digit, and a
  // space in the host. By contrast "localhost:1080" does parse, and is refused only when a request
  // is sent.
  for (const char* proxy : {"socks5://", "socks5://host:99999", "127.0.0.1:1080", "socks5://a b"}) {
    SCOPED_TRACE(proxy);
    ClientOptions options;
    options.proxy = proxy;
    // Calls Create directly because MakeClient would count the expected failure as a test failure.
    auto client = Client::Create(options);
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().message.starts_with("proxy: cannot parse address: "))
        << client.error().message;
  }
}

TEST(HttpClientTest, GoesThroughAnHttpProxyWhereAllowed) {
  HttpsServer server;
  EchoRoutes(server);
  server.Start();
  // Maps the requested name to the test server inside the proxy. The client has no connect rule
  // here, so it hands over the name unresolved.
  ConnectProxy proxy({{"api.qiro.invalid:443", server.address()}});
  auto response = MakeClient([&](ClientOptions& o) {
                    o.proxy = "http://" + proxy.address();
                    // Without this option the same kind of proxy address is refused as an unknown
                    // scheme.
                    o.allow_http_proxy = true;
                  })->Send(Get("https://api.qiro.invalid/hello"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "hello api.qiro.invalid");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"api.qiro.invalid:443"});
}

TEST(ProxySchemeTest, LowerCasesTheScheme) {
  EXPECT_EQ(ProxyScheme("SOCKS5://h:1").value(), "socks5");
  EXPECT_EQ(ProxyScheme("http://u:p@h").value(), "http");
  // With no "://" the part before the colon still counts as the scheme, which is where the
  // "unknown scheme: localhost" error comes from.
  EXPECT_EQ(ProxyScheme("Localhost:1080").value(), "localhost");
  EXPECT_FALSE(ProxyScheme("").has_value());
}

TEST(QueryEscapeTest, KeepsUnreservedBytesOnly) {
  // A space becomes "+", so a literal plus has to become "%2B" to stay distinct. Other text is
  // escaped byte by byte, three escapes for each of the two characters here. The last case passes
  // its length because the string begins with a zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d/e?f#g%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"},
      {"漫画", "%E6%BC%AB%E7%94%BB"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(QueryEscape(text), escaped) << text;
    // A path segment differs only in its spaces.
    std::string segment = escaped;
    // Every "+" in the escaped text stands for a space, so replacing them all gives the path form:
    // "a+b" becomes "a%20b". The replacement contains no "+", so the loop ends.
    for (size_t at; (at = segment.find('+')) != std::string::npos;) segment.replace(at, 1, "%20");
    EXPECT_EQ(PathSegmentEscape(text), segment) << text;
  }
}

}  // namespace
}  // namespace platform::http
