/*
 * Runs the HTTP server in-process on a free loopback port and checks what a client sees of it:
 * request targets and bodies, streamed and file answers, byte ranges, connection limits and
 * shutdown. A test starts a server with a handler, talks to it, then compares the answer or what
 * the handler recorded. Ordinary exchanges go through the platform's client, while malformed,
 * half-sent or deliberately slow ones go through a bare TCP socket. Handlers run on other threads
 * than the test, so what they share with it is held in atomics, latches or under a mutex. The
 * timing tests wait for an answer or a latch before their next step, which proves the server has
 * reached the state they need.
 */
#include "platform/net/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/http.h"
#include "tests/support/wait.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Default options suffice for every caller. A failed creation is recorded as a test failure and
// gives a null pointer.
std::shared_ptr<Client> MakeClient() {
  auto client = Client::Create({});
  EXPECT_TRUE(client.has_value());
  return client.value_or(nullptr);
}

// Port 0 lets the kernel pick a free port, so tests can run side by side; callers read the real
// one from `port()`. A failed listen is recorded as a test failure and gives a null pointer.
std::unique_ptr<Server> MustListen(Handler handler, ServerOptions options = {}) {
  auto server = Server::Listen("127.0.0.1", 0, std::move(handler), options);
  EXPECT_TRUE(server.has_value()) << server.error().message;
  return server ? std::move(*server) : nullptr;
}

// A TCP connection to the server on 127.0.0.1, for bytes no client library would send.
class RawConnection {
 public:
  // Connects from the loopback address `from`, to tell clients apart by address.
  explicit RawConnection(int port, const char* from = "127.0.0.1") {
    // Close-on-exec keeps the descriptor out of programs the test process starts; an inherited
    // copy would hold the connection open after this object closes its own.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Five seconds without data make `recv` return -1, which ends the read loops below, so a
    // silent server cannot hang the test.
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept, not asserted, because the shutdown tests connect just to learn whether
    // the port still accepts.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // The object owns its descriptor, so the connection lasts exactly as long as the object; tests
  // hold a slot on the server by keeping one alive.
  ~RawConnection() { ::close(fd_); }

  bool connected() const { return connected_; }
  void Send(const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the whole test program.
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  }
  // Everything until the server closes the connection (or five seconds pass).
  std::string ReadAll() {
    // A close, an error and the timeout all end the loop alike, and what had arrived by then is
    // returned.
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) all.append(chunk, size_t(n));
    return all;
  }
  // Whether the server closed the connection within five seconds without answering.
  bool ClosedByServer() { return ReadAll().empty(); }
  // What arrives until it ends in `ending`, the connection closes or five seconds pass.
  std::string ReadUntil(std::string_view ending) {
    std::string all;
    char chunk[4096];
    ssize_t n;
    // The ending is tested before each `recv`, so the call returns as soon as the text is complete
    // and does not wait out the timeout on a connection that stays open. It has to be the last
    // bytes received: "ok" followed by more data would not match.
    while (!all.ends_with(ending) && (n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) {
      all.append(chunk, size_t(n));
    }
    return all;
  }
  // Sends `bytes`; false when the server has closed the connection.
  bool SendSome(std::string_view bytes) {
    // The first send after the server closes can still succeed, because the kernel learns of the
    // close from the reply to it. Callers therefore pair this with `ClosesWithin`.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Whether the server closes the connection within `wait`, sending nothing.
  bool ClosesWithin(std::chrono::milliseconds wait) {
    pollfd ready{fd_, POLLIN, 0};
    // Zero means the wait ran out and a negative value that `poll` failed; neither shows a close.
    if (::poll(&ready, 1, int(wait.count())) <= 0) return false;
    char byte;
    // A closed connection also counts as readable, so the peek tells the cases apart: 0 is an
    // orderly close, -1 a reset, 1 real data. MSG_PEEK leaves that byte queued for a later read.
    return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
  }
  // One whole answer with a Content-Length, on a connection that stays open; empty when the
  // server closes it first.
  std::string ReadAnswer() {
    std::string all;
    char chunk[4096];
    while (true) {
      // The blank line ends the headers. Until it has arrived the length may be cut off in the
      // middle of its digits, so nothing is parsed before.
      size_t end = all.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t at = all.find("Content-Length: ");
        // The header name with its colon and space is 16 characters, and `stoul` stops at the
        // carriage return after the digits. An answer without the header counts as having no body.
        size_t length = at == std::string::npos ? 0 : std::stoul(all.substr(at + 16));
        // The 4 is the blank line's own "\r\n\r\n". With headers ending at offset 80 and a length
        // of 2, the answer is whole at 86 bytes.
        if (all.size() >= end + 4 + length) return all;
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // A close or a timeout in mid-answer discards the part received, so callers cannot take a
      // truncated answer for a whole one.
      if (n <= 0) return "";
      all.append(chunk, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The answer to one raw request with the given target.
std::string RawGet(int port, const std::string& target) {
  RawConnection connection(port);
  // The target goes in unescaped, so a caller can send broken escapes or even add header lines of
  // its own. "Connection: close" makes the server end the connection, which is what lets `ReadAll`
  // finish without its timeout.
  connection.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return connection.ReadAll();
}

std::string HeaderOf(const Response& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

// `target` is what goes on the wire, the rest is what the handler must see: `decoded_path` with
// escapes resolved, `path` also rid of dot parts and doubled slashes, and `query` still encoded.
struct TargetCase {
  std::string target;
  std::string decoded_path;
  std::string path;
  std::string query;
};

// The handler stores a copy of each request and the test compares the newest one. Requests go out
// one after another, so the newest entry belongs to the answer just read.
TEST(HttpServerTest, HandsTheRequestOverDecodedAndCleaned) {
  std::mutex mutex;
  std::vector<ServerRequest> seen;
  auto server = MustListen([&](const ServerRequest& request) {
    // The handler runs on a server thread while the test reads the same vector.
    std::lock_guard lock(mutex);
    seen.push_back(request);
    return ServerResponse{200, {}, std::string("ok")};
  });
  // In "/a%2Fb%20c+d?q=%2F+1&r" the path's %2F becomes a slash and %20 a space, but its plus stays
  // a plus, and the query is left untouched. Only the first question mark splits, so "/x?y?z" has
  // the query "y?z". Parent steps stop at the root, even when written as %2e%2e, and a full URL
  // loses its scheme and host.
  const std::vector<TargetCase> cases = {
      {"/", "/", "/", ""},
      {"/index.html?", "/index.html", "/index.html", ""},
      {"/a/./b//c", "/a/./b//c", "/a/b/c", ""},
      {"/a/b/../c/", "/a/b/../c/", "/a/c/", ""},
      {"/comic/", "/comic/", "/comic/", ""},
      {"/../../etc/passwd", "/../../etc/passwd", "/etc/passwd", ""},
      {"/%2e%2e/%2E%2E/etc", "/../../etc", "/etc", ""},
      {"/a%2Fb%20c+d?q=%2F+1&r", "/a/b c+d", "/a/b c+d", "q=%2F+1&r"},
      {"/x?y?z", "/x", "/x", "y?z"},
      {"/%E6%BC%AB%E7%94%BB", "/漫画", "/漫画", ""},
      {"http://example.com:8080/p/../q?k=v", "/p/../q", "/q", "k=v"},
      {"http://example.com", "/", "/", ""},
      {"http://example.com?k", "/", "/", "k"},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    std::string answer = RawGet(server->port(), c.target);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    // The lock is taken after the answer has arrived, never across the request; holding it there
    // would block the handler and stall both sides.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    const ServerRequest& request = seen.back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.decoded_path, c.decoded_path);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.query);
    EXPECT_EQ(request.client_address, "127.0.0.1");
  }

  auto client = MakeClient();
  Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/form";
  request.headers = {{"X-Custom-Name", "Value 1"}};
  request.body = "dropped";
  auto response = client->Send(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.back().method, "POST");
  // Lookup through `Header` ignores case and gives an empty string for a missing name.
  EXPECT_EQ(seen.back().Header("x-custom-name"), "Value 1");
  EXPECT_EQ(seen.back().Header("X-CUSTOM-NAME"), "Value 1");
  EXPECT_EQ(seen.back().Header("missing"), "");
  // Looks at the stored list directly, since `Header` would find the name whatever its case: the
  // names themselves must be stored in lower case.
  bool lowered = false;
  for (const auto& [name, value] : seen.back().headers) lowered |= name == "x-custom-name";
  EXPECT_TRUE(lowered);
}

// Each bad target must be answered by the server itself with a 400; the counter proves that the
// handler never ran for one.
TEST(HttpServerTest, RefusesTargetsThatCannotBeRouted) {
  std::atomic<int> calls = 0;
  auto server = MustListen([&](const ServerRequest&) {
    ++calls;
    return ServerResponse{};
  });
  // The first two do not begin with a slash, the third decodes to a NUL byte, "%zz" is not
  // hexadecimal, and the last two end in the middle of an escape.
  for (std::string target : {"*", "relative/path", "/a%00b", "/%zz", "/ends%2", "/ends%"}) {
    SCOPED_TRACE(target);
    std::string answer = RawGet(server->port(), target);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nbad request target")) << answer;
  }
  // A header line far over the library's memory limit closes the connection or is refused.
  std::string huge = RawGet(server->port(), "/x HTTP/1.1\r\nX-Big: " + std::string(200'000, 'a') +
                                                "\r\nHost: x\r\nConnection: close\r\n\r\nGET /");
  // That target carries a complete first request, and its closing "GET /" turns the rest of the
  // line `RawGet` adds into a second one. Both outcomes are accepted; a success status is not.
  EXPECT_TRUE(huge.empty() || huge.starts_with("HTTP/1.1 4")) << huge.substr(0, 100);
  // Covers the oversized header too, not just the loop.
  EXPECT_EQ(calls, 0);
}

// One handler serves three routes: a stream of known pieces, a stream that fails at once, and a
// 404 whose text and headers must arrive unchanged.
TEST(HttpServerTest, SendsTextAndStreamedBodiesWithTheHandlersStatusAndHeaders) {
  auto server = MustListen([](const ServerRequest& request) {
    if (request.path == "/stream") {
      // The stream is read after the handler has returned, so its state lives in shared pointers
      // captured by value and not in the handler's locals.
      auto pieces = std::make_shared<std::vector<std::string>>(
          std::vector<std::string>{"first ", std::string(100'000, 'x'), " last"});
      auto next = std::make_shared<size_t>(0);
      return ServerResponse{200,
                            {{"Content-Type", "application/x-javascript; charset=utf-8"}},
                            BodyStream([pieces, next](std::span<char> out) -> Result<size_t> {
                              // Zero marks the end of the stream, so no earlier call may return
                              // it; that holds because every piece starts non-empty and an emptied
                              // one is stepped over at once.
                              if (*next == pieces->size()) return 0;
                              std::string& piece = (*pieces)[*next];
                              // Each call hands over at most one piece, cut to the room offered.
                              // With room for 4096 bytes, the 100,000-byte piece takes 25 calls,
                              // the last giving 1,696 bytes.
                              size_t n = std::min(out.size(), piece.size());
                              std::copy_n(piece.begin(), n, out.begin());
                              piece.erase(0, n);
                              if (piece.empty()) ++*next;
                              return n;
                            })};
    }
    if (request.path == "/broken") {
      return ServerResponse{200, {}, BodyStream([](std::span<char>) -> Result<size_t> {
                              return Fail(ErrorKind::kIo, "gone");
                            })};
    }
    return ServerResponse{404,
                          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Extra", "1"}},
                          std::string("not found: ") + request.path};
  });
  auto client = MakeClient();
  std::string base = "http://127.0.0.1:" + std::to_string(server->port());

  auto text = client->Send({.url = base + "/missing"});
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(text->status, 404);
  EXPECT_EQ(text->body, "not found: /missing");
  EXPECT_EQ(HeaderOf(*text, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(HeaderOf(*text, "x-extra"), "1");
  // "not found: " is 11 bytes and "/missing" is 8.
  EXPECT_EQ(HeaderOf(*text, "content-length"), "19");

  auto streamed = client->Send({.url = base + "/stream"});
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->body, "first " + std::string(100'000, 'x') + " last");
  // The length of a stream is not known when the headers go out, so the body travels in chunks.
  EXPECT_EQ(HeaderOf(*streamed, "transfer-encoding"), "chunked");
  EXPECT_EQ(HeaderOf(*streamed, "content-type"), "application/x-javascript; charset=utf-8");

  // A stream that fails cuts the answer short: the client sees a broken transfer.
  auto broken = client->Send({.url = base + "/broken"});
  EXPECT_FALSE(broken.has_value());

  // HEAD gets the headers alone.
  RawConnection head(server->port());
  head.Send("HEAD /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = head.ReadAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
  // The answer must stop at the blank line although the handler returned a text for this path as
  // well.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
}

// The handler echoes the method and body, so the end of the answer shows exactly which bytes
// reached it, with chunk framing removed.
TEST(HttpServerTest, HandsRequestBodiesOverUpToTheLimit) {
  auto server = MustListen(
      [](const ServerRequest& request) {
        return ServerResponse{200, {}, request.method + " " + request.body};
      },
      {.max_body_bytes = 16});
  struct Case {
    std::string name;
    std::string request;
    std::string answer_start;
    std::string answer_end;
  };
  // The limit is 16 bytes, and 16 still passes. The last chunked case gives its sizes in
  // hexadecimal: 10 is 16 bytes, and one more makes 17. No total is announced there, so the excess
  // shows only while the body is being read.
  const Case cases[] = {
      {"a body with its length",
       "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200", "POST hello"},
      {"a chunked body",
       "PUT /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
       "HTTP/1.1 200", "PUT abcdefg"},
      {"a body of exactly the limit",
       "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
       "16\r\n\r\n0123456789abcdef",
       "HTTP/1.1 200", "POST 0123456789abcdef"},
      {"a length announced over the limit",
       "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
       "17\r\n\r\n0123456789abcdefg",
       "HTTP/1.1 413", "request body too large"},
      {"a chunked body that grows over the limit",
       "PUT /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10\r\n0123456789abcdef\r\n1\r\nz\r\n0\r\n\r\n",
       "HTTP/1.1 413", "request body too large"},
  };
  for (const Case& c : cases) {
    RawConnection connection(server->port());
    connection.Send(c.request);
    std::string answer = connection.ReadAll();
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << c.name << ": " << answer;
    EXPECT_TRUE(answer.ends_with(c.answer_end)) << c.name << ": " << answer;
  }
}

// Gives each test its own temporary folder holding a 1000-byte file and an empty one, removed
// again afterwards.
class HttpServerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "http_server_XXXXXX").string();
    // `mkdtemp` replaces the X's in place, which is why it gets the string's own buffer and why
    // `folder_` is set only after it.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    content_.resize(1000);
    // The repeating alphabet makes a wrong offset visible: byte 990 is 'c' and byte 995 is 'h'. A
    // shift by a multiple of 26 would look the same.
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = char('a' + i % 26);
    std::ofstream(folder_ / "file.bin", std::ios::binary) << content_;
    // Opening the stream is enough to create the file, which stays at zero bytes.
    std::ofstream(folder_ / "empty.bin", std::ios::binary);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
  std::string content_;
};

// `offset` and `length` name the slice of `content_` expected as the body. For a 416 both are
// zero, meaning an empty body.
struct RangeCase {
  std::string range;  // empty: no header
  int status;
  std::string content_range;
  size_t offset;
  size_t length;
};

TEST_F(HttpServerFileTest, StreamsFilesAndAnswersOneByteRange) {
  auto server = MustListen([&](const ServerRequest& request) {
    // The leading slash has to go: joining a path with an absolute one discards the left side, and
    // `folder_` would be lost.
    auto file = ServedFile::Open((folder_ / request.path.substr(1)).string());
    if (!file) return ServerResponse{404, {}, file.error().message};
    int status = request.query == "gone" ? 410 : 200;
    return ServerResponse{status, {{"Content-Type", "image/jpeg"}}, std::move(*file)};
  });
  auto client = MakeClient();
  std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/file.bin";
  // A suffix counts from the end, so "-5" starts at 1000 - 5 = 995, and "-5000" is cut to the
  // whole file. An end past the file is cut to 999, while a start at or past 1000 gives 416, as
  // does a suffix of zero. A header that is malformed, reversed, too large to parse, in another
  // unit or listing several ranges is ignored, and the whole file is sent with 200.
  const std::vector<RangeCase> cases = {
      {"", 200, "<none>", 0, 1000},
      {"bytes=0-9", 206, "bytes 0-9/1000", 0, 10},
      {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=500-99999999999", 206, "bytes 500-999/1000", 500, 500},
      {"Bytes=3-4", 206, "bytes 3-4/1000", 3, 2},
      {"bytes = 3-4", 200, "<none>", 0, 1000},
      {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=99999999999999999999999-", 200, "<none>", 0, 1000},
      {"bytes=5-2", 200, "<none>", 0, 1000},
      {"bytes=0-1,5-6", 200, "<none>", 0, 1000},
      {"pages=0-1", 200, "<none>", 0, 1000},
      {"bytes=x-y", 200, "<none>", 0, 1000},
      {"bytes=-", 200, "<none>", 0, 1000},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.range);
    Request request{.url = url};
    // The first row sends no header at all, which is a different request from one with an empty
    // header.
    if (!c.range.empty()) request.headers = {{"Range", c.range}};
    auto response = client->Send(request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(HeaderOf(*response, "content-range"), c.content_range);
    // Sent with every answer here, even a 200 or a 416, so that clients learn they may ask for
    // ranges.
    EXPECT_EQ(HeaderOf(*response, "accept-ranges"), "bytes");
    EXPECT_EQ(HeaderOf(*response, "content-type"), "image/jpeg");
    EXPECT_EQ(response->body, content_.substr(c.offset, c.length));
    EXPECT_EQ(HeaderOf(*response, "content-length"), std::to_string(c.length));
  }

  // Only a 200 answer is cut to a range.
  auto gone = client->Send({.url = url + "?gone", .headers = {{"Range", "bytes=0-9"}}});
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->status, 410);
  EXPECT_EQ(gone->body, content_);

  // Dropping the last 8 characters removes "file.bin" from the address. An empty file has no byte
  // 0, so even a range open at the end cannot be met.
  auto empty = client->Send(
      {.url = url.substr(0, url.size() - 8) + "empty.bin", .headers = {{"Range", "bytes=0-"}}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->status, 416);
  EXPECT_EQ(HeaderOf(*empty, "content-range"), "bytes */0");

  // curl resumes a download from where it stopped.
  fs::path partial = folder_ / "partial.bin";
  // With "-C -" curl takes the size of the existing output as its offset, so it asks for bytes
  // from 321 on. The file matches `content_` only if the other 679 bytes are appended in the right
  // place.
  std::ofstream(partial, std::ios::binary) << content_.substr(0, 321);
  std::string command = "curl -s -C - -o '" + partial.string() + "' " + url;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(partial, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content_);
}

// Errors are compared by kind and full text: a missing path is not found, while a folder or a
// device exists but counts as invalid input.
TEST_F(HttpServerFileTest, OpensOnlyRegularFiles) {
  const std::vector<std::pair<std::string, Error>> cases = {
      {(folder_ / "missing").string(),
       {ErrorKind::kNotFound,
        "open " + (folder_ / "missing").string() + ": No such file or directory"}},
      {folder_.string(), {ErrorKind::kInvalidInput, "open " + folder_.string() + ": not a file"}},
      {"/dev/null", {ErrorKind::kInvalidInput, "open /dev/null: not a file"}},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto file = ServedFile::Open(path);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), error);
  }
  auto file = ServedFile::Open((folder_ / "file.bin").string());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), 1000u);
}

// Paths are judged by where they really lead once dot parts and links are resolved, not by how
// they are spelled.
TEST_F(HttpServerFileTest, OpensInsideTheServedFolderOnly) {
  fs::path served = folder_ / "served";
  fs::create_directories(served / "sub");
  std::ofstream(served / "sub" / "page.jpg") << "page";
  // This name begins with the served folder's own name, so a check that merely compared string
  // prefixes would let "../served2.txt" through.
  std::ofstream(folder_ / "served2.txt") << "beside";
  // The first two links stay inside, one with an absolute target and one with a relative target.
  // The third points at an outside file, and the last at the parent folder, so that "/up/file.bin"
  // leaves through a folder in the middle of the path.
  fs::create_symlink(served / "sub" / "page.jpg", served / "inside-link");
  fs::create_symlink("sub/page.jpg", served / "relative-link");
  fs::create_symlink(folder_ / "file.bin", served / "outside-link");
  fs::create_symlink(folder_, served / "up");
  const std::string root = served.string();
  // A leading slash is optional, and doubled slashes and dot parts are fine as long as the result
  // stays inside.
  for (std::string relative : {"/sub/page.jpg", "sub//page.jpg", "/sub/../sub/./page.jpg",
                               "/inside-link", "relative-link"}) {
    SCOPED_TRACE(relative);
    auto file = ServedFile::OpenInside(root, relative);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_EQ(file->size(), 4u);
  }
  // Leaving the folder has the same error kind as a missing file; only the message differs.
  // Messages name the cleaned path but not a link's target: "/../file.bin" is reported under the
  // parent folder, "/outside-link" under its own name.
  const std::vector<std::pair<std::string, Error>> refused = {
      {"/outside-link",
       {ErrorKind::kNotFound, "open " + root + "/outside-link: outside the served folder"}},
      {"/up/file.bin",
       {ErrorKind::kNotFound, "open " + root + "/up/file.bin: outside the served folder"}},
      {"/../file.bin",
       {ErrorKind::kNotFound, "open " + folder_.string() + "/file.bin: outside the served folder"}},
      {"../served2.txt",
       {ErrorKind::kNotFound,
        "open " + folder_.string() + "/served2.txt: outside the served folder"}},
      {"/missing.jpg",
       {ErrorKind::kNotFound, "open " + root + "/missing.jpg: No such file or directory"}},
      {"/sub/page.jpg/x",
       {ErrorKind::kNotFound, "open " + root + "/sub/page.jpg/x: Not a directory"}},
      {"/sub", {ErrorKind::kInvalidInput, "open " + root + "/sub: not a file"}},
      {"/", {ErrorKind::kInvalidInput, "open " + root + ": not a file"}},
  };
  for (const auto& [relative, error] : refused) {
    SCOPED_TRACE(relative);
    auto file = ServedFile::OpenInside(root, relative);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), error);
  }
}

TEST(HttpServerTest, ReportsListenErrors) {
  auto first = MustListen([](const ServerRequest&) {
    return ServerResponse{200, {}, std::string("first")};
  });
  int port = first->port();
  // The first server still holds the port, so this listen must fail with the system's own wording.
  auto second =
      Server::Listen("127.0.0.1", port, [](const ServerRequest&) { return ServerResponse{}; });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), (Error{ErrorKind::kNetwork, "listen 127.0.0.1:" + std::to_string(port) +
                                                            ": Address already in use"}));
  // The running server is untouched.
  auto answer = MakeClient()->Send({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "first");

  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"localhost", 0, "listen localhost:0: Name or service not known"},
      {"192.0.2.1", 0, "listen 192.0.2.1:0: Cannot assign requested address"},
      {"127.0.0.1", 70000, "listen 127.0.0.1:70000: invalid port"},
      {"::1", -1, "listen [::1]:-1: invalid port"},
  };
  for (const auto& [host, bad_port, error] : cases) {
    auto server =
        Server::Listen(host, bad_port, [](const ServerRequest&) { return ServerResponse{}; });
    ASSERT_FALSE(server.has_value()) << host;
    EXPECT_EQ(server.error().message, error);
  }
}

// `entered` tells the test that a request is inside the handler, and `finish` keeps it there until
// the test has looked at the half-stopped server.
TEST(HttpServerTest, StopsAfterTheRequestsInProgress) {
  tovaki::testing::Latch entered, finish;
  auto server = MustListen([&](const ServerRequest&) {
    entered.Release();
    finish.Wait();
    return ServerResponse{200, {}, std::string("finished")};
  });
  int port = server->port();
  // Written by the request thread and read after that thread is joined, so it needs no lock.
  Result<Response> slow;
  std::thread request([&] {
    slow = MakeClient()->Send({.url = "http://127.0.0.1:" + std::to_string(port) + "/slow"});
  });
  EXPECT_TRUE(entered.Wait()) << "the request never reached its handler";
  std::atomic<bool> stopped = false;
  // `Stop` blocks until the handler returns, so it needs its own thread; called here directly, it
  // would never reach the release below.
  std::thread stop([&] {
    server->Stop();
    stopped = true;
  });
  // The stop gives the port up first and then waits for the handler, which the test holds.
  EXPECT_TRUE(tovaki::testing::WaitUntil([&] { return !RawConnection(port).connected(); }))
      << "the stopping server still accepts";
  EXPECT_FALSE(stopped);
  // Must come before the joins: both threads are waiting for the handler, and the handler for this
  // latch.
  finish.Release();
  stop.join();
  request.join();
  ASSERT_TRUE(slow.has_value()) << slow.error().message;
  EXPECT_EQ(slow->body, "finished");

  EXPECT_FALSE(RawConnection(port).connected());
  server->Stop();  // again: nothing happens
  // The port is free for the next server.
  auto next =
      Server::Listen("127.0.0.1", port, [](const ServerRequest&) { return ServerResponse{}; });
  EXPECT_TRUE(next.has_value()) << next.error().message;
}

// Two connections fill the server, a third is dropped unanswered, and once the idle limit has
// ended the first two there is room again.
TEST(HttpServerTest, BoundsConnectionsAndDropsIdleOnes) {
  ServerOptions options;
  options.max_connections = 2;
  options.idle_limit = 2s;
  auto server = MustListen(
      [](const ServerRequest&) {
        return ServerResponse{200, {}, std::string("ok")};
      },
      options);
  // An answer on each connection proves the server has taken both in before the third arrives,
  // however loaded the machine; the idle limit cannot end them sooner than two seconds.
  const std::string kept_alive = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  auto idle_one = std::make_unique<RawConnection>(server->port());
  idle_one->Send(kept_alive);
  // The request does not ask for a close, so the connection stays open; reading up to the body's
  // end avoids waiting for a close that is not due yet.
  ASSERT_TRUE(idle_one->ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200"));
  RawConnection idle_two(server->port());
  idle_two.Send(kept_alive);
  ASSERT_TRUE(idle_two.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200"));
  idle_two.Send("GET / HTTP/1.1\r\nHo");  // a slow sender, stuck in its headers
  RawConnection third(server->port());
  third.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(third.ClosedByServer());

  // Within the idle limit and a little, both idle connections are closed, making room.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle_two.ClosedByServer());
  EXPECT_TRUE(idle_one->ClosedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The server frees a slot after it closes the connection, so a new one may still be turned
  // away for a moment.
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each try opens a new connection, and one that is turned away gives an empty answer, so the
  // loop repeats until a 200 or the deadline.
  do {
    answer = RawGet(server->port(), "/");
  } while (!answer.starts_with("HTTP/1.1 200") && std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

// A client holding every connection its address may have does not keep a second address out.
TEST(HttpServerTest, OneAddressCannotTakeEveryConnection) {
  // With 8 places in all and 3 per address, five are still free when the fourth connection
  // arrives, so its refusal can only come from the limit per address.
  ServerOptions options;
  options.max_connections = 8;
  options.max_connections_per_address = 3;
  auto server = MustListen(
      [](const ServerRequest&) {
        return ServerResponse{200, {}, std::string("ok")};
      },
      options);
  int port = server->port();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    // Held by pointer because the destructor closes the descriptor: a copy made while the vector
    // grows would close a connection still in use.
    held.push_back(std::make_unique<RawConnection>(port));
    held.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // Answered and kept open: the server has counted it before the next one arrives.
    EXPECT_TRUE(held.back()->ReadAnswer().starts_with("HTTP/1.1 200")) << i;
  }
  RawConnection fourth(port);
  fourth.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(fourth.ClosedByServer());

  // Comes from a second loopback address, which has its own count.
  RawConnection other(port, "127.0.0.2");
  ASSERT_TRUE(other.connected());
  other.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = other.ReadAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

// A client that sends its headers a byte now and then, never idle for long, is closed once the
// header limit has passed; a kept-alive connection between requests has the idle limit.
TEST(HttpServerTest, HeadersMustArriveWithinTheirLimit) {
  // The idle limit is far longer than the slow client is given, so a close in this test can be put
  // down to the header limit alone.
  ServerOptions options;
  options.idle_limit = 30s;
  options.header_limit = 1s;
  auto server = MustListen(
      [](const ServerRequest&) {
        return ServerResponse{200, {}, std::string("ok")};
      },
      options);
  RawConnection kept(server->port());
  kept.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(kept.ReadAnswer().starts_with("HTTP/1.1 200"));

  // Taken before the connect: the limit runs from the accept, which may come before connect()
  // returns here.
  auto start = std::chrono::steady_clock::now();
  RawConnection slow(server->port());
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  bool closed = false;
  for (size_t i = 0; !closed && std::chrono::steady_clock::now() - start < 20s; ++i) {
    // After the prepared text come endless 'a's inside the X-Slow value, so the headers never end
    // and yet bytes keep arriving.
    char byte = i < request.size() ? request[i] : 'a';
    // `ClosesWithin` also sets the pace, one byte about every 200 ms, or some five bytes before
    // the one-second limit. A failed send counts as a close too.
    closed = !slow.SendSome(std::string_view(&byte, 1)) || slow.ClosesWithin(200ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Well past the header limit, the connection that finished its request is still served.
  kept.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // `kept` has been quiet for more than a second by now, so this answer shows that the header
  // limit does not run between requests.
  EXPECT_TRUE(kept.ReadAnswer().starts_with("HTTP/1.1 200"));
}

// A stop gives the port up at once, even with a request in progress, and ends within about a
// second whatever the connections do: a half-sent request, keep-alive clients asking on and on.
TEST(HttpServerTest, StopsPromptlyUnderLoadAndFreesThePortFirst) {
  tovaki::testing::Latch release, entered;
  auto server = MustListen([&](const ServerRequest& request) {
    if (request.path == "/hold") {
      entered.Release();
      release.Wait();
    }
    return ServerResponse{200, {}, std::string("ok")};
  });
  int port = server->port();
  // Its headers are never finished, so this connection has no request that a handler could
  // complete.
  RawConnection half(port);
  half.Send("GET /half HTTP/1.1\r\nHost: x\r\nX-Rest: ");
  std::atomic<bool> done = false;
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      RawConnection keep_alive(port);
      // Each client sends its next request as soon as the last is answered. It leaves when `done`
      // is set or when the stopping server closes its connection.
      while (!done) {
        if (!keep_alive.SendSome("GET /load HTTP/1.1\r\nHost: x\r\n\r\n")) break;
        if (!keep_alive.ReadAnswer().starts_with("HTTP/1.1 200")) break;
        ++answered;
      }
    });
  }
  RawConnection holding(port);
  holding.Send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Stopping begins only with a request certainly inside its handler and the load well under way.
  EXPECT_TRUE(tovaki::testing::WaitUntil([&] { return entered.released() && answered >= 100; }))
      << "held " << entered.released() << ", answered " << answered;

  auto start = std::chrono::steady_clock::now();
  std::thread stop([&] { server->Stop(); });
  // While the held request is still in its handler, the port is free for a new server.
  Result<std::unique_ptr<Server>> next = std::unexpected(Error{ErrorKind::kNetwork, "not tried"});
  // `Stop` runs on another thread and may not have given up the port yet, so the listen is
  // repeated until it succeeds.
  while (!next && std::chrono::steady_clock::now() - start < 5s) {
    next = Server::Listen("127.0.0.1", port, [](const ServerRequest&) {
      return ServerResponse{200, {}, std::string("next")};
    });
  }
  ASSERT_TRUE(next.has_value()) << next.error().message;
  // Proves the order: the new server got the port while the old one's handler was still held.
  EXPECT_FALSE(release.released());
  release.Release();
  stop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  done = true;
  for (std::thread& client : clients) client.join();
  // The held request was accepted before the stop, so it still gets its full answer; the half-sent
  // one below is closed without any.
  EXPECT_TRUE(holding.ReadAll().starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(half.ClosedByServer());
  std::string answer = RawGet(port, "/");
  // The old server would have said "ok", so "next" shows that the new one answers on the same
  // port.
  EXPECT_TRUE(answer.ends_with("next")) << answer;
}

}  // namespace
}  // namespace platform::http
