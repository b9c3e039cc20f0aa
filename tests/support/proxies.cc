#include "tests/support/proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/loopback.h"
#include "tests/support/wait.h"

extern char** environ;

namespace tovaki::testing {
namespace {

// "a.b.c.d:port" as a socket address; false for anything else.
bool ParseIpv4Address(const std::string& text, sockaddr_in& address) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  address = LoopbackAddress(std::stoi(text.substr(colon + 1)));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) == 1;
}

}  // namespace

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port");
  }
  // From here the port is free for any process, so a caller that binds it later must be ready to
  // find it taken.
  close(fd);
  return ntohs(address.sin_port);
}

SilentListener::SilentListener() {
  // The system completes the handshakes of the backlog by itself; accept() is never called.
  fd_ = ListenOnLoopback(64, port_, "silent listener");
}

SilentListener::~SilentListener() { close(fd_); }

Microsocks::Microsocks(const std::string& user, const std::string& password) {
  // `pid_` stays -1 until an attempt succeeds; that both ends the loop and tells the check after
  // it whether a server is running.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn is
    // done.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // It reports every connection on its standard error; the tests have no use for that.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "microsocks", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start microsocks (is it installed?)");

    // Ready once it accepts; a process that ended lost the port to someone else: try another.
    bool ended = false;
    bool accepts = WaitUntil(
        [&] {
          // True here only stops the waiting early for a process that has ended, so `accepts`
          // alone does not mean success and `ended` is checked with it.
          if ((ended = WaitForExit(pid, std::chrono::milliseconds(0)))) return true;
          int fd = ConnectTo(LoopbackAddress(port_));
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(5));
    if (accepts && !ended) {
      pid_ = pid;
    } else if (!ended) {
      // Still running but not accepting within 5 seconds: it is killed and reaped before the next
      // attempt starts another on a new port.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("microsocks did not start");
}

Microsocks::~Microsocks() {
  kill(pid_, SIGTERM);
  // Reaps the child, which would otherwise remain as a zombie until the test process ends.
  waitpid(pid_, nullptr, 0);
}

ConnectProxy::ConnectProxy(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
  listener_ = ListenOnLoopback(64, port_, "connect proxy");
  // The thread starts last because Accept reads `listener_` at once.
  acceptor_ = std::thread([this] { Accept(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  // Only the acceptor adds to `connections_`, without a lock, so it must have ended before the
  // vector is walked below.
  acceptor_.join();
  close(listener_);
  for (auto& connection : connections_) connection.join();
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::Accept() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 50) <= 0) continue;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    connections_.emplace_back([this, client] { Serve(client); });
  }
}

void ConnectProxy::Serve(int client) {
  std::string head;
  char buffer[16384];
  // The head may arrive in several pieces. A client that sends 16384 bytes or more without a blank
  // line is given up.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < sizeof buffer && !stopping_) {
    pollfd waiting{client, POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    ssize_t got = recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<size_t>(got));
  }
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) {
    close(client);
    return;
  }
  std::string line = head.substr(0, head.find("\r\n"));
  // Bytes the client sent right behind the head already belong to the tunnel and are passed on
  // once it stands.
  std::string early_bytes = head.substr(end + 4);
  int upstream = -1;
  if (!line.starts_with("CONNECT ")) {
    SendAll(client,
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else {
    // "CONNECT " is 8 characters long. In "CONNECT a.test:443 HTTP/1.1" the next space is at 18,
    // so 18 - 8 = 10 characters give "a.test:443".
    std::string target = line.substr(8, line.find(' ', 8) - 8);
    {
      // Recorded before the lookup, so refused targets are listed too. The lock covers other Serve
      // threads and targets(); `routes_` needs none, as it does not change once the threads run.
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
    }
    auto route = routes_.find(target);
    sockaddr_in destination{};
    if (route != routes_.end() && ParseIpv4Address(route->second, destination)) {
      upstream = ConnectTo(destination);
    }
    if (upstream < 0) {
      SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      SendAll(client, "HTTP/1.1 200 Connection Established\r\n\r\n");
      if (!early_bytes.empty()) SendAll(upstream, early_bytes);
    }
  }
  // Relays both ways until either side closes.
  while (upstream >= 0 && !stopping_) {
    pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (poll(both, 2, 100) <= 0) continue;
    bool open = true;
    for (int side = 0; side < 2 && open; ++side) {
      // Any event counts, not just POLLIN: a hangup or error goes on to recv, whose result of 0 or
      // -1 ends the relay.
      if (both[side].revents == 0) continue;
      ssize_t got = recv(both[side].fd, buffer, sizeof buffer, 0);
      open = got > 0 && SendAll(both[1 - side].fd, buffer, static_cast<size_t>(got));
    }
    if (!open) break;
  }
  if (upstream >= 0) close(upstream);
  close(client);
}

}  // namespace tovaki::testing
