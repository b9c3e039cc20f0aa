// The browser interface's server beside the ways the same work is done without it, in one run
// over one application context:
//   1. a method call through POST /api/call beside the same call over the engine socket (the
//      embedder's server with the program's plugin), with 1 and with 16 callers, each caller on a
//      connection of its own that it keeps; the target is at least 0.8 of the socket's rate;
//   2. GET /api/picture of a 200 KB picture of the download folder beside the LAN server's
//      /downloadResource/ of the same file, both loaded by wrk (Debian's) with the same
//      connections; the target is at least 0.9 of the LAN server's rate.
// Each figure is the median of the rounds' ratios, the two sides taking turns within a round.
//
// Usage: interface_bench [seconds per side and round, default 2] [rounds, default 3]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "bench/wrk.h"
#include "cmd/plugin.h"
#include "platform/host/embedder.h"
#include "platform/host/engine_transport.h"
#include "platform/host/standard_codec.h"
#include "tests/support/test_images.h"
#include "tovaki/app.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMethod = "getHomeDir";

// One kept-alive HTTP/1.1 connection to 127.0.0.1 that sends whole requests and reads whole
// answers of a known length, as a page's fetch does.
class HttpConnection {
 public:
  explicit HttpConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      bench::Die("cannot connect to the interface");
    }
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  ~HttpConnection() { ::close(fd_); }

  // Sends `request` and returns the answer's status, its body read and dropped.
  int Exchange(const std::string& request) {
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) bench::Die("send failed");
      sent += size_t(n);
    }
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) Fill();
    int status = std::atoi(buffer_.c_str() + 9);
    size_t at = buffer_.find("Content-Length: ");
    if (at == std::string::npos || at > head_end) bench::Die("an answer without its length");
    size_t length = std::strtoull(buffer_.c_str() + at + 16, nullptr, 10);
    size_t end = head_end + 4 + length;
    while (buffer_.size() < end) Fill();
    buffer_.erase(0, end);
    return status;
  }

 private:
  void Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) bench::Die("the interface closed the connection");
    buffer_.append(chunk, size_t(n));
  }

  int fd_;
  std::string buffer_;
};

// The engine socket as the program serves it: the embedder's messenger with the program's plugin.
class EngineSocket {
 public:
  EngineSocket(tovaki::App& app, const std::string& path)
      : plugin_(app), messenger_(std::make_shared<platform::Messenger>()) {
    plugin_.InitPlugin(*messenger_);
    platform::EngineServerOptions options;
    options.socket_path = path;
    options.on_message = [messenger = messenger_](platform::Connection& connection,
                                                  platform::Frame message) {
      return messenger->Handle(connection, std::move(message));
    };
    auto server = platform::EngineServer::Start(std::move(options));
    if (!server) bench::Die(server.error().message);
    server_ = std::move(*server);
  }
  ~EngineSocket() { server_->Stop(); }

 private:
  cmd::TovakiPlugin plugin_;
  std::shared_ptr<platform::Messenger> messenger_;
  std::unique_ptr<platform::EngineServer> server_;
};

// Calls per second of `callers` threads, each running `make()`'s call over and over for
// `seconds`.
template <typename MakeCaller>
double CallRate(int callers, double seconds, MakeCaller make) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      auto call = make();
      call();  // the connection is made and warm before the clock starts
      while (!go.load()) std::this_thread::yield();
      uint64_t done = 0;
      while (!stop.load()) {
        call();
        ++done;
      }
      calls += done;
    });
  }
  auto start = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& thread : threads) thread.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return double(calls.load()) / elapsed;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string Range(const std::vector<double>& values) {
  auto [low, high] = std::minmax_element(values.begin(), values.end());
  return fmt::format("{:.3f} to {:.3f}", *low, *high);
}

// wrk's requests per second for `url` with `header`.
double WrkRate(const std::string& url, const std::string& header, int seconds, int connections,
               const fs::path& folder) {
  std::string output = (folder / "wrk.out").string();
  std::vector<std::string> args{"wrk", "-t4", "-c" + std::to_string(connections),
                                "-d" + std::to_string(seconds) + "s"};
  if (!header.empty()) {
    args.push_back("-H");
    args.push_back(header);
  }
  args.push_back(url);
  pid_t pid = bench::Spawn(args, output);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    bench::Die("wrk failed");
  }
  std::ifstream in(output);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.find("Non-2xx") != std::string::npos ||
      text.find("Socket errors") != std::string::npos) {
    bench::Die("wrk saw errors:\n" + text);
  }
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    bench::Die("wrk printed no rate:\n" + text);
  }
  return std::atof(match[1].str().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (seconds <= 0 || rounds < 1) bench::Die("usage: interface_bench [seconds] [rounds]");
  bench::QuietLog();

  std::string pattern = (fs::temp_directory_path() / "interface_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) bench::Die("cannot make a folder");
  const fs::path folder = pattern;
  {
    tovaki::AppOptions options;
    options.worker_start = tovaki::WorkerStart::kOnRequest;
    options.lan_server = {.host = "127.0.0.1", .port = 0};
    tovaki::App app((folder / "data").string(), options);
    auto address = app.interface().Start(0);
    if (!address) bench::Die(address.error().message);
    const int port = app.interface().port();
    const std::string secret = address->substr(address->find('#') + 1);
    const std::string socket_path = (folder / "engine.sock").string();
    EngineSocket engine(app, socket_path);

    // The session, traded as the page trades it.
    std::string cookie;
    {
      std::string body = "{\"secret\":\"" + secret + "\"}";
      std::string request = fmt::format(
          "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tovaki: 1\r\n"
          "Content-Length: {}\r\n\r\n{}",
          port, body.size(), body);
      // Read by hand: HttpConnection drops the head, where the cookie is.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(uint16_t(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) bench::Die("connect");
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char reply[4096];
      ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      ::close(fd);
      std::string head(reply, size_t(std::max<ssize_t>(n, 0)));
      size_t at = head.find("tovaki_session=");
      if (at == std::string::npos) bench::Die("no session: " + head);
      cookie = head.substr(at, head.find(';', at) - at);
    }
    const std::string call_request = fmt::format(
        "POST /api/call/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nX-Tovaki: 1\r\n"
        "Origin: http://127.0.0.1:{}\r\nContent-Length: 0\r\n\r\n",
        kMethod, port, cookie, port);
    const std::vector<uint8_t> call_payload = platform::EncodeMethodCall(
        {.method = "flatInvoke",
         .arguments = platform::Value(
             platform::ValueMap{{platform::Value("method"), platform::Value(std::string(kMethod))},
                                {platform::Value("params"), platform::Value("")}})});

    auto over_socket = [&] {
      auto client = platform::EngineClient::Connect(socket_path);
      if (!client) bench::Die(client.error().message);
      return [client = std::shared_ptr<platform::EngineClient>(std::move(*client)), &call_payload] {
        auto reply = client->Call("method", call_payload);
        if (!reply || reply->empty()) bench::Die("the socket's call failed");
      };
    };
    auto over_interface = [&] {
      return [connection = std::make_shared<HttpConnection>(port), &call_request] {
        if (connection->Exchange(call_request) != 200) bench::Die("the interface's call failed");
      };
    };
    std::fprintf(bench::figures, "%s with %u cores, %.1f s per side and round, %d rounds\n",
                 std::string(kMethod).c_str(), std::thread::hardware_concurrency(), seconds,
                 rounds);
    for (int callers : {1, 16}) {
      std::vector<double> ratios;
      for (int round = 0; round < rounds; ++round) {
        double socket_rate = CallRate(callers, seconds, over_socket);
        double interface_rate = CallRate(callers, seconds, over_interface);
        ratios.push_back(interface_rate / socket_rate);
        std::fprintf(bench::figures,
                     "  %2d callers: socket %9.0f calls/s, interface %9.0f calls/s\n", callers,
                     socket_rate, interface_rate);
      }
      bench::Ratio(
          fmt::format("interface_call_vs_socket_{}_caller{}", callers, callers == 1 ? "" : "s"),
          Median(ratios), "at least 0.8; rounds " + Range(ratios));
    }

    // One 200 KB picture, as a finished download leaves it.
    std::vector<uint8_t> jpeg;
    for (int side = 600; jpeg.size() < 200 * 1024; side += 40) {
      jpeg = tovaki::testing::TestJpeg(side, side * 3 / 2);
    }
    const fs::path picture = fs::path(app.folders().download) / "comic/ep/001.jpg";
    fs::create_directories(picture.parent_path());
    std::ofstream(picture, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
    if (auto started = app.lan_server().Start(); !started) bench::Die(started.error().message);
    const std::string lan_url = fmt::format("http://127.0.0.1:{}/downloadResource/comic/ep/001.jpg",
                                            app.lan_server().port());
    const std::string picture_url =
        fmt::format("http://127.0.0.1:{}/api/picture?path={}", port, picture.string());
    constexpr int kConnections = 16;
    const int wrk_seconds = std::max(1, int(seconds + 0.5));
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
      double lan = WrkRate(lan_url, "", wrk_seconds, kConnections, folder);
      double ours = WrkRate(picture_url, "Cookie: " + cookie, wrk_seconds, kConnections, folder);
      ratios.push_back(ours / lan);
      std::fprintf(
          bench::figures,
          "  picture of %zu bytes, %d connections: LAN server %8.0f/s, interface %8.0f/s\n",
          jpeg.size(), kConnections, lan, ours);
    }
    bench::Ratio("interface_picture_vs_lan_resource", Median(ratios),
                 "at least 0.9; rounds " + Range(ratios));
    app.lan_server().Stop();
  }
  fs::remove_all(folder);
  return 0;
}
