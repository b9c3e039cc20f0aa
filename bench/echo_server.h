// A bare echo server of engine frames for the benchmarks: the fastest answer the socket and the
// framing allow, to set a transport's figures against.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/host/engine_transport.h"

namespace bench {

// Listens on a Unix socket and, one loop per connection, reads frames and writes each straight
// back as a reply with the same id and payload. Destroying it closes every connection, joins its
// threads and removes the socket file.
class EchoServer {
 public:
  // Listens on `path`; fails with "echo server on PATH: REASON" when the socket cannot be bound.
  static platform::Result<std::unique_ptr<EchoServer>> Start(std::string path) {
    int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (listen_fd < 0 ||
        bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd, 16) != 0) {
      int reason = errno;
      if (listen_fd >= 0) close(listen_fd);
      return platform::Failf(platform::ErrorKind::kIo, "echo server on {}: {}", path,
                             std::strerror(reason));
    }
    return std::unique_ptr<EchoServer>(new EchoServer(std::move(path), listen_fd));
  }

  ~EchoServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (int fd : connection_fds_) shutdown(fd, SHUT_RDWR);
    for (std::thread& connection : connections_) connection.join();
    for (int fd : connection_fds_) close(fd);
    close(listen_fd_);
    unlink(path_.c_str());
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  const std::string& path() const { return path_; }

 private:
  EchoServer(std::string path, int listen_fd) : path_(std::move(path)), listen_fd_(listen_fd) {
    acceptor_ = std::thread([this] {
      while (true) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // the listening socket was shut down
        std::lock_guard lock(mutex_);
        connection_fds_.push_back(fd);
        connections_.emplace_back([fd] { Echo(fd); });
      }
    });
  }

  static void Echo(int fd) {
    platform::FrameReader reader(fd);
    while (true) {
      auto frame = reader.Next();
      if (!frame || !frame->has_value()) return;
      platform::Frame reply{.kind = platform::FrameKind::kReply,
                            .id = (*frame)->id,
                            .channel = "",
                            .payload = std::move((*frame)->payload)};
      if (!platform::WriteAllToSocket(fd, platform::EncodeFrame(reply))) return;
    }
  }

  std::string path_;
  int listen_fd_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connection_fds_;
  std::vector<std::thread> connections_;
};

}  // namespace bench
