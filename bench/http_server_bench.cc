// Requests per second and 99th-percentile latency of the HTTP server sending a picture of about
// 200 KB from a folder, measured by wrk (four threads) side by side with nginx serving the same
// file from the same folder (Debian's, started here on a loopback port with a configuration of
// its own), in four shapes: nginx with a worker per core and with four workers, each under 50 and
// 200 connections. The ratios are the worst shape's: our rate over nginx's (target at least 0.9)
// and our p99 over nginx's (target at most 1.2), each the median of its rounds.
//
// Usage: http_server_bench [seconds per run, default 5] [rounds per shape, default 3]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/wrk.h"
#include "platform/net/http_server.h"
#include "tests/support/test_images.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves one generated JPEG through platform::http::Server and through nginx, loads each in turn
// with wrk, and prints rates, latencies and two ratios. main writes the picture into a temporary
// folder that both servers read, then starts its own server in process and nginx as a child.
// FreePort picks nginx's port and Accepts polls it until nginx answers, so no load starts early.
// Both servers stop before the folder is removed. Die ends the program with status 1 when a setup
// step fails.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "http_server_bench: %s\n", message.c_str());
  std::exit(1);
}

// The port in the zeroed address is 0, so the kernel picks one at bind and getsockname reads it
// back. The socket is closed so that nginx can bind the number.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Die("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A completed connect means something is listening on the port; the connection is closed without
// sending a request.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Ports travel in network byte order: 8080 is 0x1F90 and must be stored as the bytes 1F 90.
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (seconds < 1 || rounds < 1) Die("usage: http_server_bench [seconds] [rounds]");

  std::string pattern = (fs::temp_directory_path() / "http_server_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Die("cannot make a folder");
  fs::path folder = pattern;
  fs::create_directory(folder / "root");
  std::vector<uint8_t> picture = tovaki::testing::TestJpeg(
      tovaki::testing::TestPicture(900, 1300, tovaki::testing::Texture::kDetailed),
      tovaki::testing::JpegKind::kBaseline, 85);
  std::ofstream(folder / "root" / "picture.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(picture.data()), std::streamsize(picture.size()));
  std::fprintf(stderr, "a picture of %.1f KB, %d s per run, %d rounds\n", picture.size() / 1024.0,
               seconds, rounds);

  fs::path root = folder / "root";
  auto server = platform::http::Server::Listen(
      "127.0.0.1", 0,
      [&](const platform::http::ServerRequest& request) {
        auto file = platform::http::ServedFile::OpenInside(root.string(), request.path);
        if (!file) return platform::http::ServerResponse{404, {}, file.error().message};
        return platform::http::ServerResponse{
            200, {{"Content-Type", "image/jpeg"}}, std::move(*file)};
      },
      // Room for wrk's 200 connections, as nginx has.
      platform::http::ServerOptions{.max_connections = 256});
  if (!server) Die(server.error().message);

  // nginx as a reader's network would meet it, in both shapes a comparison fairly takes: one
  // worker per core and four workers; each against wrk with 50 and with 200 connections.
  struct Shape {
    std::string workers;
    int connections;
  };
  const std::vector<Shape> shapes = {{"auto", 50}, {"auto", 200}, {"4", 50}, {"4", 200}};
  double worst_rps = 1e30, worst_p99 = 0;
  std::string ours = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/picture.jpg";
  for (const std::string& workers : {std::string("auto"), std::string("4")}) {
    int nginx_port = FreePort();
    fs::path config = folder / "nginx.conf";
    std::ofstream(config) << "worker_processes " << workers << ";\n"
                          << (::getuid() == 0 ? "user root;\n" : "") << "pid "
                          << (folder / "nginx.pid").string() << ";\n"
                          << "error_log " << (folder / "error.log").string() << ";\n"
                          << "events { worker_connections 1024; }\n"
                          << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                          << "  types { image/jpeg jpg; }\n"
                          << "  client_body_temp_path " << folder.string() << ";\n"
                          << "  proxy_temp_path " << folder.string() << ";\n"
                          << "  fastcgi_temp_path " << folder.string() << ";\n"
                          << "  uwsgi_temp_path " << folder.string() << ";\n"
                          << "  scgi_temp_path " << folder.string() << ";\n"
                          << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n"
                          << "    root " << root.string() << ";\n  }\n}\n";
    pid_t nginx =
        bench::Spawn({"nginx", "-c", config.string(), "-p", folder.string(), "-g", "daemon off;"},
                     (folder / "nginx.out").string());
    for (int i = 0; i < 500 && !Accepts(nginx_port); ++i) std::this_thread::sleep_for(10ms);
    if (!Accepts(nginx_port)) Die("nginx did not start");
    std::string theirs = "http://127.0.0.1:" + std::to_string(nginx_port) + "/picture.jpg";
    for (const Shape& shape : shapes) {
      if (shape.workers != workers) continue;
      // Rate and p99 of each side from the same round; the median round's ratio.
      std::vector<double> rps_ratios, p99_ratios;
      for (int round = 0; round < rounds; ++round) {
        bench::Load a = bench::RunWrk(ours, seconds, shape.connections, folder);
        bench::Load b = bench::RunWrk(theirs, seconds, shape.connections, folder);
        std::fprintf(stderr,
                     "nginx %-4s workers, %3d connections: ours %8.0f/s p99 %6.2f ms, "
                     "nginx %8.0f/s p99 %6.2f ms\n",
                     workers.c_str(), shape.connections, a.requests_per_second, a.p99_ms,
                     b.requests_per_second, b.p99_ms);
        rps_ratios.push_back(a.requests_per_second / b.requests_per_second);
        p99_ratios.push_back(a.p99_ms / b.p99_ms);
      }
      std::sort(rps_ratios.begin(), rps_ratios.end());
      std::sort(p99_ratios.begin(), p99_ratios.end());
      worst_rps = std::min(worst_rps, rps_ratios[rps_ratios.size() / 2]);
      worst_p99 = std::max(worst_p99, p99_ratios[p99_ratios.size() / 2]);
    }
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }
  (*server)->Stop();

  // The worst shape of the four: ours over nginx's rate, ours over nginx's p99.
  std::printf("ratio server_vs_nginx_picture_rps %.3f\n", worst_rps);
  std::printf("ratio server_vs_nginx_picture_p99 %.3f\n", worst_p99);
  fs::remove_all(folder);
  return 0;
}
