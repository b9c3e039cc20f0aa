/*
 * Opens a fresh loopback connection, sends one hand-built request, reads until the server closes
 * or a read fails, and splits the answer at the first blank line. Chunk framing is removed last,
 * because that step looks up a header and needs the head stored first. A failed connection or
 * incomplete head returns the default reply with status 0.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/tovaki/web_server/raw_get.h"

namespace tovaki::testing {

std::string Reply::Header(const std::string& name) const {
  // The leading line break keeps a name from matching inside a longer one; it and ": " are the 4
  // characters skipped below.
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

Reply RawGet(int port, const std::string& target, const std::string& extra_headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra_headers + "\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) all.append(chunk, size_t(n));
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return reply;
  // In "HTTP/1.1 200" the code sits at positions 9 to 11.
  reply.status = std::stoi(all.substr(9, 3));
  reply.head = all.substr(0, end);
  reply.body = all.substr(end + 4);
  if (reply.Header("Transfer-Encoding") == "chunked") {
    std::string joined;
    size_t at = 0;
    while (at < reply.body.size()) {
      size_t line_end = reply.body.find("\r\n", at);
      size_t size = std::stoul(reply.body.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      joined += reply.body.substr(line_end + 2, size);
      // For "5\r\nhello\r\n0", line_end is 1 and the next size starts at 1 + 2 + 5 + 2 = 10.
      at = line_end + 2 + size + 2;
    }
    reply.body = std::move(joined);
  }
  return reply;
}

}  // namespace tovaki::testing
