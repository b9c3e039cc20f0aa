/*
 * Sends a request as raw bytes, collects the reply until the connection ends, and takes it apart.
 * RawGet joins the two halves: RawExchange gathers the text and ParseReply splits it. Reading
 * stops only at a close, an error or the socket's timeout, so a request should ask for
 * "Connection: close", as RawGet does.
 */
#include "tests/support/raw_http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/base/ascii.h"
#include "tests/support/loopback.h"

namespace tovaki::testing {

std::string Reply::Header(const std::string& name) const {
  std::string lowered = platform::AsciiLowered(head);
  // The leading line break ties the match to the start of a line, so "Length" is not found inside
  // "Content-Length".
  size_t at = lowered.find("\r\n" + platform::AsciiLowered(name) + ":");
  if (at == std::string::npos) return "";
  // Skips the line break, the name and the colon: 2 + name + 1.
  at += name.size() + 3;
  while (at < head.size() && head[at] == ' ') ++at;
  return head.substr(at, head.find("\r\n", at) - at);
}

bool Reply::HasHeader(const std::string& name) const {
  return platform::AsciiLowered(head).find("\r\n" + platform::AsciiLowered(name) + ":") !=
         std::string::npos;
}

std::string RawExchange(int port, const std::string& request, const std::string& from) {
  int fd = ConnectToLoopback(port, from);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string all;
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) all.append(chunk, size_t(n));
  ::close(fd);
  return all;
}

Reply ParseReply(const std::string& all, std::string* rest, bool to_head) {
  Reply reply;
  size_t end = all.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, with the status at 9 to 11.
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
      // The size is hexadecimal: "1a" means 26 bytes. Parsing stops at a ";", so chunk extensions
      // are ignored.
      size_t size = std::stoul(all.substr(at, line_end - at), nullptr, 16);
      at = line_end + 2;
      if (size == 0) {
        at += 2;  // the empty trailer
        break;
      }
      reply.body += all.substr(at, size);
      at += size + 2;
    }
  } else {
    std::string length = reply.Header("Content-Length");
    size_t size = length.empty() ? all.size() - at : std::stoul(length);
    reply.body = all.substr(at, size);
    at += reply.body.size();
  }
  // A chunk cut short can push `at` past the end, where substr would throw.
  if (rest != nullptr) *rest = all.substr(std::min(at, all.size()));
  return reply;
}

Reply RawGet(int port, const std::string& target, const std::string& extra_headers) {
  return ParseReply(RawExchange(
      port,
      "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra_headers + "\r\n"));
}

}  // namespace tovaki::testing
