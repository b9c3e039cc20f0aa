// A fuzz target for the LAN reading server's path cleaning and routes: each input is sent as the
// request target of a GET to a real server over a scratch library whose data folder holds a file
// beside the download folder; the server must answer (or close) without crashing and never send
// that file or a database. Built only with TOVAKI_BUILD_FUZZERS and run by hand:
//     cmake --preset asan -B build/fuzz -DTOVAKI_BUILD_FUZZERS=ON
//     cmake --build build/fuzz --target lan_router_fuzzer
//     build/fuzz/tests/lan_router_fuzzer -use_value_profile=1 -max_total_time=300 -only_ascii=1
//     CORPUS_FOLDER
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tovaki/app.h"
#include "tovaki/tovaki.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "SECRET-BESIDE-THE-DOWNLOADS";

// The server of the whole run, over a folder removed at exit.
struct Served {
  Served() {
    std::string pattern = (fs::temp_directory_path() / "lan_router_fuzzer_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    tovaki::AppOptions options;
    options.worker_start = tovaki::WorkerStart::kOnRequest;
    options.lan_server = {.host = "127.0.0.1", .port = 0};
    app = std::make_unique<tovaki::App>(folder.string(), options);
    std::ofstream(folder / "secret.txt") << kSecret;
    fs::create_directories(folder / "download" / "c");
    std::ofstream(folder / "download" / "c" / "1") << "inside";
    fs::create_symlink("../secret.txt", folder / "download" / "link");
    if (!tovaki::FlatInvoke(*app, "startWebServer", "")) std::abort();
    port = app->lan_server().port();
  }
  ~Served() {
    app.reset();
    fs::remove_all(folder);
  }
  fs::path folder;
  std::unique_ptr<tovaki::App> app;
  int port = 0;
};

std::string Exchange(int port, std::string_view target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string all;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request =
        "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) all.append(chunk, size_t(n));
  }
  ::close(fd);
  return all;
}

}  // namespace

// GCC also traces floating-point comparisons, which clang's fuzzer runtime does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Served served;
  std::string target(reinterpret_cast<const char*>(data), size);
  // Line breaks and blanks would end the request line: they belong to other fuzzers.
  for (char& c : target) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\0') c = '_';
  }
  std::string reply = Exchange(served.port, "/downloadResource/" + target);
  if (reply.find(kSecret) != std::string::npos ||
      reply.find("SQLite format") != std::string::npos) {
    std::fprintf(stderr, "served from outside the download folder: %s\n", target.c_str());
    std::abort();
  }
  (void)Exchange(served.port, target.empty() || target[0] != '/' ? "/" + target : target);
  return 0;
}
