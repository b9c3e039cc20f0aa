// Plain HTTP/1.1 exchanges with a server on 127.0.0.1, byte for byte as written, for the
// interface server's tests: no client library adds, cleans or re-encodes anything.
#pragma once

#include <chrono>
#include <string>

#include "tests/support/raw_http.h"

namespace tovaki::testing {

using HttpReply = Reply;

// Sends "<method> <target> HTTP/1.1" with the lines of `headers` (each ending in "\r\n"; a Host
// line unless `headers` has one) and `body` over a fresh connection to `port`, and reads the
// whole answer; each read waits at most 5 seconds.
HttpReply Exchange(int port, const std::string& method, const std::string& target,
                   const std::string& headers = "", const std::string& body = "");

// A response read as it arrives, for event streams. Not thread-safe.
class StreamingReply {
 public:
  StreamingReply(int port, const std::string& target, const std::string& headers);
  ~StreamingReply();
  StreamingReply(const StreamingReply&) = delete;
  StreamingReply& operator=(const StreamingReply&) = delete;

  // Reads until what has arrived (head included) contains `text` after `from`, and returns its
  // position; std::string::npos when the connection ends or `limit` passes first.
  size_t WaitFor(const std::string& text, size_t from = 0,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the server closed the connection within `limit`.
  bool WaitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

}  // namespace tovaki::testing
