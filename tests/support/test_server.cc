/*
 * Serves scripted answers to a test's HTTP client and keeps a record of what arrived. The
 * constructor sends every method it registers to Dispatch(), which records the request under the
 * mutex and then tries the routes in the order they were added. Routes and fallback are read there
 * without the lock, so they must be in place before Start(); the record alone is guarded while
 * serving. The plain and TLS servers differ in the httplib server they hand to the shared base.
 */
#include "tests/support/test_server.h"

#include <stdexcept>

#include "tests/support/wait.h"

namespace tovaki::testing {
namespace {

// Pool threads: each kept-alive connection holds one, so leave room for many client handles.
constexpr size_t kPoolThreads = 96;

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  auto found = headers.find(name);  // httplib's header map compares names without case
  return found == headers.end() ? std::string() : found->second;
}

TestServer::TestServer(std::unique_ptr<httplib::Server> server, std::string scheme)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
  // An SSLServer whose certificate or key did not load reports itself invalid, so the failure
  // surfaces here rather than at the first request.
  if (!server_->is_valid()) throw std::runtime_error("test server: cannot be set up");
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1'000'000);  // httplib closes after 5 requests by default
  // Stop() waits for connections idling in keep-alive; keep that wait short.
  server_->set_keep_alive_timeout(1);
  server_->set_payload_max_length(size_t{1} << 30);
  server_->new_task_queue = [] { return new httplib::ThreadPool(kPoolThreads); };
  auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
    Dispatch(request, response);
  };
  // httplib looks up HEAD requests among the Get handlers, so HEAD needs no registration of its
  // own.
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Patch(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Options(".*", dispatch);
}

TestServer::~TestServer() { Stop(); }

void TestServer::Handle(const std::string& method, const std::string& path_pattern,
                        Handler handler) {
  routes_.push_back(Route{method, std::regex(path_pattern), std::move(handler)});
}

void TestServer::Fallback(int status, std::string body) {
  fallback_status_ = status;
  fallback_body_ = std::move(body);
}

void TestServer::Start() {
  // Binding on the caller's thread fixes port_ before the serving thread exists, and lets a failed
  // bind throw to the test.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Stop() only takes effect on a running server, so do not return before it runs.
  AwaitOrThrow([&] { return server_->is_running(); }, "the test server to run");
}

void TestServer::Stop() {
  // The thread is not joinable before Start() or after an earlier Stop(), which makes the
  // destructor's call harmless in both cases.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

void TestServer::Dispatch(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest record{request.method, request.target, request.headers, request.body,
                         request.remote_port};
  {
    // The lock ends before the handler runs: a handler that blocks holds up neither other requests
    // nor readers of the record, and its own request can already be seen there.
    std::lock_guard lock(mutex_);
    requests_.push_back(record);
    client_ports_.insert(request.remote_port);
  }
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  for (const auto& route : routes_) {
    // The path carries no query: "/a?x=1" is recorded whole as the target, but the pattern is
    // matched against "/a".
    if (route.method == method && std::regex_match(request.path, route.pattern)) {
      route.handler(request, response);
      return;
    }
  }
  response.status = fallback_status_;
  response.set_content(fallback_body_, "text/plain");
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t TestServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

size_t TestServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return client_ports_.size();
}

void TestServer::ClearRecord() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  client_ports_.clear();
}

HttpServer::HttpServer() : TestServer(std::make_unique<httplib::Server>(), "http") {}

HttpsServer::HttpsServer() : HttpsServer(ServiceNames()) {}

HttpsServer::HttpsServer(const std::vector<std::string>& names)
    : HttpsServer(TestCa::Get().Issue(names)) {}

// The base is initialized first, so the file names are read before the certificate is moved into
// the member.
HttpsServer::HttpsServer(ServerCertificate certificate)
    : TestServer(std::make_unique<httplib::SSLServer>(certificate.cert_file().c_str(),
                                                      certificate.key_file().c_str()),
                 "https"),
      certificate_(std::move(certificate)) {}

}  // namespace tovaki::testing
