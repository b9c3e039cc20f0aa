/*
 * Writes HTTP requests as plain text and sends them over loopback sockets in two ways. Exchange
 * asks the server to close, reads all that comes and parses it in one go. StreamingReply leaves
 * the connection open and gathers raw bytes in received_ while its wait methods poll. Both wait
 * loops set fd_ to -1 once the connection has ended, so the destructor does not close it twice.
 */
#include "tests/tovaki/interface/http_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/ascii.h"
#include "tests/support/loopback.h"

namespace tovaki::testing {
namespace {

std::string Request(int port, const std::string& method, const std::string& target,
                    const std::string& headers, const std::string& body, bool close) {
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  // Lowered first, so a caller's "HOST:" counts as well. The search covers the whole text, so
  // "X-Host:" would also suppress the default line.
  if (platform::AsciiLowered(headers).find("host:") == std::string::npos) {
    request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
  if (close) request += "Connection: close\r\n";
  // A POST without a body still says "Content-Length: 0"; a GET without one says nothing.
  if (!body.empty() || (method != "GET" && method != "HEAD")) {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return request + headers + "\r\n" + body;
}

}  // namespace

HttpReply Exchange(int port, const std::string& method, const std::string& target,
                   const std::string& headers, const std::string& body) {
  return ParseReply(RawExchange(port, Request(port, method, target, headers, body, true)), nullptr,
                    method == "HEAD");
}

StreamingReply::StreamingReply(int port, const std::string& target, const std::string& headers)
    : fd_(ConnectToLoopback(port)) {
  if (fd_ >= 0) SendAll(fd_, Request(port, "GET", target, headers, "", false));
}

StreamingReply::~StreamingReply() {
  if (fd_ >= 0) ::close(fd_);
}

size_t StreamingReply::WaitFor(const std::string& text, size_t from,
                               std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Searched before the socket and the deadline are looked at, so text that has already arrived
    // is found even after the connection ended.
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
    // A timeout or an interrupted poll goes round again, and the time left is worked out anew.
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
