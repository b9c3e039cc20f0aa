/*
 * Sends one hand-written HTTP request to a port on the loopback address and splits the raw answer
 * into status, head and body. RawGet writes the request, RawExchange carries it over a fresh
 * socket and collects bytes until the peer closes or stays silent for five seconds, and ParseReply
 * interprets them. Asking for "Connection: close" lets the exchange end without that wait.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/tovaki/web_server/raw_get.h"

namespace tovaki::testing {

// The name must match in case. A missing header gives the same empty string as an empty one.
std::string Reply::Header(const std::string& name) const {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

// Returns an empty string if binding to the source address or connecting fails.
std::string RawExchange(int port, const std::string& request, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) all.append(chunk, size_t(n));
  ::close(fd);
  return all;
}

// Bytes without a complete head leave the reply at its defaults and go to rest untouched.
Reply ParseReply(const std::string& all, std::string* rest, bool to_head) {
  Reply reply;
  size_t end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos || !all.starts_with("HTTP/1.")) {
    if (rest != nullptr) *rest = all;
    return reply;
  }
  reply.status = std::stoi(all.substr(9, 3));
  reply.head = all.substr(0, end);
  size_t at = end + 4;
  if (to_head) {
    // Nothing but the head.
  } else if (reply.Header("Transfer-Encoding") == "chunked") {
    while (at < all.size()) {
      size_t line_end = all.find("\r\n", at);
      if (line_end == std::string::npos) break;
      size_t size = std::stoul(all.substr(at, line_end - at), nullptr, 16);
      at = line_end + 2;
      if (size == 0) {
        at += 2;  // the empty trailer
        break;
      }
      reply.body += all.substr(at, size);
      // Skips the data and its line end: after "5\r\nhello\r\n" the next size line begins.
      at += size + 2;
    }
  } else {
    std::string length = reply.Header("Content-Length");
    size_t size = length.empty() ? all.size() - at : std::stoul(length);
    reply.body = all.substr(at, size);
    at += reply.body.size();
  }
  // A cut-off chunk can move the position past the end, where substr would throw.
  if (rest != nullptr) *rest = all.substr(std::min(at, all.size()));
  return reply;
}

Reply RawGet(int port, const std::string& target, const std::string& extra_headers) {
  return ParseReply(RawExchange(
      port,
      "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra_headers + "\r\n"));
}

}  // namespace tovaki::testing
