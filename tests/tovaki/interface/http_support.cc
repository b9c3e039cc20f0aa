#include "tests/tovaki/interface/http_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "platform/base/ascii.h"

namespace tovaki::testing {
namespace {

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Request(int port, const std::string& method, const std::string& target,
                    const std::string& headers, const std::string& body, bool close) {
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  if (platform::AsciiLowered(headers).find("host:") == std::string::npos) {
    request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
  if (close) request += "Connection: close\r\n";
  if (!body.empty() || (method != "GET" && method != "HEAD")) {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return request + headers + "\r\n" + body;
}

}  // namespace

std::string HttpReply::Header(const std::string& name) const {
  std::string lowered = platform::AsciiLowered(head);
  size_t at = lowered.find("\r\n" + platform::AsciiLowered(name) + ":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  while (at < head.size() && head[at] == ' ') ++at;
  return head.substr(at, head.find("\r\n", at) - at);
}

bool HttpReply::HasHeader(const std::string& name) const {
  return platform::AsciiLowered(head).find("\r\n" + platform::AsciiLowered(name) + ":") !=
         std::string::npos;
}

HttpReply Exchange(int port, const std::string& method, const std::string& target,
                   const std::string& headers, const std::string& body) {
  HttpReply reply;
  int fd = Connect(port);
  if (fd < 0) return reply;
  std::string request = Request(port, method, target, headers, body, true);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) all.append(chunk, size_t(n));
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::stoi(all.substr(9, 3));
  reply.head = all.substr(0, end);
  reply.body = all.substr(end + 4);
  if (platform::AsciiLowered(reply.Header("Transfer-Encoding")) == "chunked") {
    std::string joined;
    size_t at = 0;
    while (at < reply.body.size()) {
      size_t line_end = reply.body.find("\r\n", at);
      size_t size = std::stoul(reply.body.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      joined += reply.body.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    reply.body = std::move(joined);
  }
  return reply;
}

StreamingReply::StreamingReply(int port, const std::string& target, const std::string& headers)
    : fd_(Connect(port)) {
  if (fd_ < 0) return;
  std::string request = Request(port, "GET", target, headers, "", false);
  ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
}

StreamingReply::~StreamingReply() {
  if (fd_ >= 0) ::close(fd_);
}

size_t StreamingReply::WaitFor(const std::string& text, size_t from,
                               std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    size_t at = received_.find(text, from);
    if (at != std::string::npos) return at;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0) return std::string::npos;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, int(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      continue;
    }
    received_.append(chunk, size_t(n));
  }
}

bool StreamingReply::WaitForEnd(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, int(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
    } else {
      received_.append(chunk, size_t(n));
    }
  }
  return true;
}

}  // namespace tovaki::testing
