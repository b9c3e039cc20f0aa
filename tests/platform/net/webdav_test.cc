#include "platform/net/webdav.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "platform/net/http_server.h"
#include "tests/support/webdav_servers.h"

namespace platform::webdav {
namespace {

using tovaki::testing::ApacheWebDav;
using tovaki::testing::RcloneWebDav;
using tovaki::testing::WebDavServer;

constexpr char kUser[] = "reader";
// The at sign, colon and non-ASCII letter are characters that go wrong when credentials are pasted
// into a URL or split at the wrong colon.
constexpr char kPassword[] = "p@ss:wörd";

// Throws when creation fails, so a test with a bad root stops there instead of going on with an
// empty result.
Client Connect(const std::string& root, std::string password = kPassword, Options options = {}) {
  auto client = Client::Create(Account{root, kUser, std::move(password)}, std::move(options));
  if (!client) throw std::runtime_error(client.error().message);
  return *client;
}

// The failure as "<kind>|<status>|<message>", or "ok", for comparing whole outcomes in one line.
template <typename T>
std::string Show(const Outcome<T>& outcome) {
  if (outcome) return "ok";
  return std::to_string(static_cast<int>(outcome.error().kind)) + "|" +
         std::to_string(outcome.error().status) + "|" + outcome.error().message;
}

// Must build exactly the layout that Show builds, since the tests compare the two strings; change
// both together.
std::string Failed(ErrorKind kind, int status, const std::string& message) {
  return std::to_string(static_cast<int>(kind)) + "|" + std::to_string(status) + "|" + message;
}

// Both servers, for the behaviour every server must show; each test starts its own.
struct ServerKind {
  std::string name;
  // A factory rather than a ready server, because the parameters are built when the suite is set
  // up, and a server is wanted only once a test runs.
  std::function<std::unique_ptr<WebDavServer>()> start;
  // A PUT below a plain file, which no MKCOL can turn into a folder.
  std::string put_below_file;
};

// GoogleTest finds this by argument-dependent lookup and prints the server name for a failing
// parameter instead of its raw bytes.
void PrintTo(const ServerKind& kind, std::ostream* out) { *out << kind.name; }

class WebDavServerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override { server_ = GetParam().start(); }

  std::unique_ptr<WebDavServer> server_;
};

TEST_P(WebDavServerTest, GetsPresentFilesAndTellsMissingOnesApart) {
  server_->WriteFile("history.json", "[]");
  server_->WriteFile("漫画 记录/a b#1?.json", "escaped");
  // One byte above the limit of 1000 set below, so the smallest excess must already be refused.
  server_->WriteFile("big.json", std::string(1001, 'x'));
  Options options;
  options.max_file_size = 1000;
  Client client = Connect(server_->root(), kPassword, options);

  EXPECT_EQ(client.Get("history.json").value_or("failed"), "[]");
  // The leading slash and the doubled slash must drop out, leaving the same file that was written
  // above.
  EXPECT_EQ(client.Get("/漫画 记录//a b#1?.json").value_or("failed"), "escaped");
  EXPECT_EQ(Show(client.Get("missing.json")),
            Failed(ErrorKind::kNotFound, 404, "webdav: GET missing.json: 404 Not Found"));
  EXPECT_EQ(Show(client.Get("no/such/folder.json")),
            Failed(ErrorKind::kNotFound, 404, "webdav: GET no/such/folder.json: 404 Not Found"));
  // The status is 0 here because the client gives up on the size itself; the server reported no
  // failure.
  EXPECT_EQ(Show(client.Get("big.json")),
            Failed(ErrorKind::kService, 0, "webdav: GET big.json: answer larger than 1000 bytes"));
}

TEST_P(WebDavServerTest, PutsIntoMissingFoldersAndOverExistingFiles) {
  Client client = Connect(server_->root());
  ASSERT_EQ(Show(client.Put("sync/devices/历史.json", "first")), "ok");
  EXPECT_TRUE(server_->HasFolder("sync/devices"));
  EXPECT_EQ(server_->ReadFile("sync/devices/历史.json").value_or("missing"), "first");

  ASSERT_EQ(Show(client.Put("sync/devices/历史.json", "second")), "ok");
  EXPECT_EQ(server_->ReadFile("sync/devices/历史.json").value_or("missing"), "second");
  ASSERT_EQ(Show(client.Replace("sync/devices/历史.json", "third")), "ok");
  EXPECT_EQ(server_->ReadFile("sync/devices/历史.json").value_or("missing"), "third");
  ASSERT_EQ(Show(client.Replace("sync/new/历史.json", "fourth")), "ok");
  EXPECT_EQ(server_->ReadFile("sync/new/历史.json").value_or("missing"), "fourth");
  EXPECT_EQ(server_->Names("sync/devices"), std::vector<std::string>{"历史.json"});

  // A file where a folder should be: the one repeated PUT still fails, and says why.
  server_->WriteFile("plain", "not a folder");
  EXPECT_EQ(Show(client.Put("plain/history.json", "x")), GetParam().put_below_file);
  EXPECT_EQ(server_->ReadFile("plain").value_or("missing"), "not a folder");
}

TEST_P(WebDavServerTest, DeletesAndCountsAMissingFileAsDeleted) {
  server_->WriteFile("old/history.json", "[]");
  Client client = Connect(server_->root());
  EXPECT_EQ(Show(client.Delete("old/history.json")), "ok");
  EXPECT_FALSE(server_->ReadFile("old/history.json").has_value());
  EXPECT_EQ(Show(client.Delete("old/history.json")), "ok");
  // Here even the parent folder is absent, which must count as deleted too.
  EXPECT_EQ(Show(client.Delete("never/was.json")), "ok");
}

TEST_P(WebDavServerTest, WrongPasswordFailsWithTheStatus) {
  server_->WriteFile("history.json", "[]");
  Client client = Connect(server_->root(), "wrong");
  EXPECT_EQ(Show(client.Get("history.json")),
            Failed(ErrorKind::kService, 401, "webdav: GET history.json: 401 Unauthorized"));
  EXPECT_EQ(Show(client.Put("new/history.json", "x")),
            Failed(ErrorKind::kService, 401, "webdav: PUT new/history.json: 401 Unauthorized"));
  EXPECT_EQ(Show(client.Delete("history.json")),
            Failed(ErrorKind::kService, 401, "webdav: DELETE history.json: 401 Unauthorized"));
  // A refused login must not be taken for a missing parent: no folder may appear as a side effect
  // of the failed PUT.
  EXPECT_FALSE(server_->HasFolder("new"));
  EXPECT_EQ(server_->ReadFile("history.json").value_or("missing"), "[]");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, WebDavServerTest,
    ::testing::Values(
        ServerKind{
            "rclone", [] { return std::make_unique<RcloneWebDav>(kUser, kPassword); },
            Failed(ErrorKind::kNotFound, 404, "webdav: PUT plain/history.json: 404 Not Found")},
        ServerKind{"apache", [] { return std::make_unique<ApacheWebDav>(kUser, kPassword); },
                   Failed(ErrorKind::kNotFound, 404, "webdav: MKCOL plain: 404 Not Found")}),
    [](const auto& info) { return info.param.name; });

// Servers that refuse to replace a file: Apache below "refuses-<status>/" refuses a PUT over an
// existing file, and below "refuses-move-<status>/" a MOVE with "Overwrite: T" as well.
TEST(WebDavReplaceTest, ReplacesWhereTheServerRefusesToPutOrMoveOverAFile) {
  ApacheWebDav server(kUser, kPassword);
  Client client = Connect(server.root());
  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {
      {405, "405 Method Not Allowed"}, {409, "409 Conflict"}, {412, "412 Precondition Failed"}};
  for (const auto& [status, text] : cases) {
    for (const std::string prefix : {"refuses-", "refuses-move-"}) {
      const std::string folder = prefix + std::to_string(status);
      SCOPED_TRACE(folder);
      const std::string file = folder + "/history.json";
      server.WriteFile(file, "old");
      if (prefix == "refuses-") {
        EXPECT_EQ(Show(client.Put(file, "new")),
                  Failed(ErrorKind::kService, status, "webdav: PUT " + file + ": " + text));
        EXPECT_EQ(server.ReadFile(file).value_or("missing"), "old");
      }
      EXPECT_EQ(Show(client.Replace(file, "new")), "ok");
      EXPECT_EQ(server.ReadFile(file).value_or("missing"), "new");
      EXPECT_EQ(server.Names(folder), std::vector<std::string>{"history.json"});
      // A refusal only looks like one: the 409 of a missing parent still makes the parent.
      EXPECT_EQ(Show(client.Replace(folder + "/deeper/history.json", "n")), "ok");
      EXPECT_EQ(server.ReadFile(folder + "/deeper/history.json").value_or("missing"), "n");
    }
  }
}

// An in-memory WebDAV server with faults: files at the top level only, a refusal status for a PUT
// (of any file) and for a MOVE (with "Overwrite: T" only, or with either), and a log of the
// requests as "<METHOD> <path>".
class FaultServer {
 public:
  struct Faults {
    int put = 0;            // the status of every PUT, 0 to accept it
    int move = 0;           // the status of a MOVE over an existing file, 0 to accept it
    bool move_any = false;  // `move` answers every MOVE
  };

  explicit FaultServer(Faults faults) : faults_(faults) {
    auto server = http::Server::Listen(
        "127.0.0.1", 0, [this](const http::ServerRequest& request) { return Answer(request); });
    if (!server) throw std::runtime_error(server.error().message);
    server_ = std::move(*server);
    files_["h.json"] = "old";
  }

  std::string root() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/"; }
  std::map<std::string, std::string> files() const {
    std::lock_guard lock(mutex_);
    return files_;
  }
  // The log with the temporary name shown as "TMP".
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  http::ServerResponse Answer(const http::ServerRequest& request) {
    std::lock_guard lock(mutex_);
    std::string name = request.path.substr(1);
    const auto shown = [](std::string text) {
      return text.starts_with(".h.json.tovaki-") ? std::string("TMP") : text;
    };
    log_.push_back(request.method + " " + shown(name));
    const auto status = [](int code) { return http::ServerResponse{code, {}, std::string()}; };
    if (request.method == "GET" || request.method == "HEAD") {
      auto found = files_.find(name);
      if (found == files_.end()) return status(404);
      return http::ServerResponse{200, {}, found->second};
    }
    if (request.method == "PUT") {
      if (faults_.put != 0) return status(faults_.put);
      const bool existed = files_.contains(name);
      files_[name] = request.body;
      return status(existed ? 204 : 201);
    }
    if (request.method == "DELETE") return status(files_.erase(name) ? 204 : 404);
    if (request.method == "MOVE") {
      const std::string destination = request.Header("Destination");
      std::string to = destination.substr(destination.rfind('/') + 1);
      log_.back() += " " + shown(to) + " " + request.Header("Overwrite");
      const bool exists = files_.contains(to);
      if (faults_.move != 0 && (faults_.move_any || exists)) return status(faults_.move);
      if (!files_.contains(name)) return status(404);
      if (exists && request.Header("Overwrite") == "F") return status(412);
      files_[to] = files_[name];
      files_.erase(name);
      return status(exists ? 204 : 201);
    }
    return status(405);
  }

  Faults faults_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> log_;
  std::unique_ptr<http::Server> server_;
};

// The file is always the old bytes or the new, and a failure leaves no temporary file.
TEST(WebDavReplaceTest, NeverDeletesTheFileBeforeTheNewBytesAreSafe) {
  using Files = std::map<std::string, std::string>;
  using Log = std::vector<std::string>;
  struct Case {
    FaultServer::Faults faults;
    std::string outcome;
    Files files;
    Log log;
  };
  const Files kOld{{"h.json", "old"}};
  const Files kNew{{"h.json", "new"}};
  const Log kMoved{"PUT TMP", "MOVE TMP h.json T"};
  const Log kDeletedAndMoved{"PUT TMP", "MOVE TMP h.json T", "DELETE h.json", "MOVE TMP h.json F"};
  const Case cases[] = {
      {{}, "ok", kNew, kMoved},
      {{.put = 409},
       Failed(ErrorKind::kService, 409, "webdav: PUT h.json: 409 Conflict"),
       kOld,
       {"PUT TMP", "PUT TMP", "DELETE TMP"}},
      {{.put = 412},
       Failed(ErrorKind::kService, 412, "webdav: PUT h.json: 412 Precondition Failed"),
       kOld,
       {"PUT TMP", "DELETE TMP"}},
      {{.put = 405},
       Failed(ErrorKind::kService, 405, "webdav: PUT h.json: 405 Method Not Allowed"),
       kOld,
       {"PUT TMP", "DELETE TMP"}},
      {{.move = 412}, "ok", kNew, kDeletedAndMoved},
      {{.move = 409}, "ok", kNew, kDeletedAndMoved},
      {{.move = 405}, "ok", kNew, kDeletedAndMoved},
      {{.move = 500},
       Failed(ErrorKind::kService, 500, "webdav: MOVE h.json: 500 Internal Server Error"),
       kOld,
       {"PUT TMP", "MOVE TMP h.json T", "DELETE TMP"}},
      // No MOVE at all: the bytes are written to the name once the old file is gone.
      {{.move = 405, .move_any = true},
       "ok",
       kNew,
       {"PUT TMP", "MOVE TMP h.json T", "DELETE h.json", "MOVE TMP h.json F", "PUT h.json",
        "DELETE TMP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log.back() + " " + c.outcome);
    FaultServer server(c.faults);
    Client client = Connect(server.root());
    EXPECT_EQ(Show(client.Replace("h.json", "new")), c.outcome);
    EXPECT_EQ(server.files(), c.files);
    EXPECT_EQ(server.log(), c.log);
  }
}

// Accepts connections on 127.0.0.1 and answers none of them in full: after the request it sends
// `answer` (possibly nothing) and then stays silent until destruction.
class StallingServer {
 public:
  explicit StallingServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves the port at 0, which lets the kernel pick a free one; getsockname below reads
    // back which it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because Serve uses the listener at once.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag ends the loops, the join waits for the thread, and only then is
  // the listener closed, so the thread never polls a closed or reused descriptor.
  ~StallingServer() {
    stopping_ = true;
    thread_.join();
    close(listener_);
  }

  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // Waits for `fd` to be readable for at most 50 ms, so that the stop flag is seen.
  bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    // A timeout gives 0 and an error -1; both count as not readable, and the callers' loops then
    // look at the stop flag again.
    return poll(&entry, 1, 50) > 0;
  }

  void Serve() {
    // Accepted sockets stay open until the end, since closing one would finish the transfer with
    // an error or end of data instead of stalling it.
    std::vector<int> connections;
    while (!stopping_) {
      if (!Readable(listener_)) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections.push_back(fd);
      std::string request;
      char buffer[4096];
      // The blank line ends the request headers and may arrive split over several reads, so the
      // search covers everything gathered so far.
      while (!stopping_ && request.find("\r\n\r\n") == std::string::npos) {
        if (!Readable(fd)) continue;
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      // MSG_NOSIGNAL turns a write to a connection the client has dropped into an error; otherwise
      // SIGPIPE could kill the whole test process.
      if (!answer_.empty()) (void)send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    }
    for (int fd : connections) close(fd);
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on one thread while Serve reads it on another.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(WebDavStallTest, EndsATransferThatMakesNoProgress) {
  // The second answer promises 1000 bytes and delivers 10, so a body cut short must fail rather
  // than come back as a file.
  const std::string cases[] = {
      "",  // nothing at all after the request
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart of it",
  };
  for (const std::string& answer : cases) {
    StallingServer server(answer);
    Options options;
    options.stall_limit = std::chrono::seconds(1);
    Client client = Connect(server.root(), kPassword, options);
    const auto start = std::chrono::steady_clock::now();
    auto read = client.Get("history.json");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(read.has_value()) << answer;
    EXPECT_EQ(
        Show(read),
        Failed(ErrorKind::kNetwork, 0,
               "webdav: GET history.json: Timeout was reached: nothing received for 1 seconds"))
        << answer;
    // Leaves three seconds of slack over the one-second limit for slow machines, while still
    // catching a client that waits much longer.
    EXPECT_LT(took, std::chrono::seconds(4)) << answer;
  }
}

TEST(WebDavAddressTest, EscapesEverySegmentBelowTheRoot) {
  struct Case {
    std::string root;
    std::string path;
    std::string address;  // or the error text
  };
  // Segments are split at slashes, empty ones dropped and the rest escaped, so "/a//b c/历史.json"
  // becomes a/b%20c/ plus the escaped name. The root is kept as given apart from a missing final
  // slash: its %40 stays, while a percent sign in the path becomes %25. Paths with no segment
  // left, or with a "." or ".." segment, are rejected.
  const Case cases[] = {
      {"http://h/dav/", "history.json", "http://h/dav/history.json"},
      {"http://h/dav", "/a//b c/历史.json", "http://h/dav/a/b%20c/%E5%8E%86%E5%8F%B2.json"},
      {"https://h/remote%40x/", "a+b/c#d?e=f%g", "https://h/remote%40x/a%2Bb/c%23d%3Fe%3Df%25g"},
      {"HTTPS://h", "~user/file-1_2.json", "HTTPS://h/~user/file-1_2.json"},
      {"http://h/", "", "webdav: bad file path: "},
      {"http://h/", "//", "webdav: bad file path: //"},
      {"http://h/", "../history.json", "webdav: bad file path: ../history.json"},
      {"http://h/", "a/./history.json", "webdav: bad file path: a/./history.json"},
  };
  for (const auto& [root, path, address] : cases) {
    auto got = Connect(root).Address(path);
    EXPECT_EQ(got ? *got : got.error().message, address) << root << " + " << path;
    if (!got) {
      EXPECT_EQ(got.error().kind, ErrorKind::kInvalidInput) << path;
    }
  }
  for (const char* root : {"", "http://", "ftp://h/", "h/dav/", "file:///tmp/"}) {
    auto client = Client::Create(Account{root, kUser, kPassword});
    ASSERT_FALSE(client.has_value()) << root;
    EXPECT_EQ(client.error(), (Error{ErrorKind::kInvalidInput,
                                     "webdav: the root address is not an http:// or https:// URL"}))
        << root;
  }
}

}  // namespace
}  // namespace platform::webdav
