// HTTP/1.1 requests sent byte for byte to a server on 127.0.0.1 and their answers as they came,
// for the tests of the program's servers: no client library adds, cleans or re-encodes anything.
#pragma once

#include <string>

namespace tovaki::testing {

struct Reply {
  int status = 0;    // 0 when nothing (or no full head) came back
  std::string head;  // status line and headers
  std::string body;  // chunked bodies joined

  // The value of the first header `name` (any case), or empty.
  std::string Header(const std::string& name) const;
  // Whether the head holds a header `name` (any case).
  bool HasHeader(const std::string& name) const;
};

// Sends `request` byte for byte over a fresh connection to `port` from the source address
// `from` (any loopback address) and returns everything until the server closes it; waits at most
// 5 seconds for each read.
std::string RawExchange(int port, const std::string& request,
                        const std::string& from = "127.0.0.1");

// Splits what RawExchange read into the first answer, with its body of the length announced or
// chunked (none for the answer to a HEAD request, `to_head`), and what followed it.
Reply ParseReply(const std::string& bytes, std::string* rest = nullptr, bool to_head = false);

// Sends "GET <target>" with `extra_headers` (each ending in "\r\n") over a fresh connection to
// `port` and reads the whole answer; waits at most 5 seconds for each read.
Reply RawGet(int port, const std::string& target, const std::string& extra_headers = "");

}  // namespace tovaki::testing
