// An HTTP/1.1 server on one listening address that hands every request to one handler.
//
// Built on GNU libmicrohttpd rather than cpp-httplib: cpp-httplib 0.11 applies the client's
// Range header to every response by itself, double-counting ranges a handler has already cut and
// announcing a length near 2^64 for a range past the end (the connection then hangs), and its
// worker queue has no bound. libmicrohttpd leaves ranges to us, refuses connections past a limit,
// drops idle and slow clients after a time limit, and sends files with sendfile().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/result.h"
#include "platform/net/http.h"

namespace platform::http {

// One request as the server received it.
struct ServerRequest {
  std::string method;  // as sent ("GET", "HEAD", ...)
  std::string target;  // the raw request target, query included, as sent
  // The target's path with percent escapes decoded (never holds a NUL byte).
  std::string decoded_path;
  // `decoded_path` without "." and ".." elements and doubled "/", keeping a final "/": the path
  // to route by. It differs from `decoded_path` exactly when a client should be redirected.
  std::string path;
  std::string query;  // the raw text after the first "?", empty without one
  Headers headers;    // names lower-cased, in the order sent
  // The whole request body as received (empty without one); never longer than the server's
  // `max_body_bytes`.
  std::string body;
  // The numeric address of the client's end of the connection ("192.0.2.7", "2001:db8::1"; an
  // IPv4 client of an IPv6 socket in its IPv4 form), empty when unknown.
  std::string client_address;

  // The value of the first header named `name` (any case), or empty.
  std::string Header(std::string_view name) const;
  // The value of the first parameter named `name` in the query, decoded as a form field ("+" is
  // a blank, percent escapes their byte, a malformed escape left as it is), or nothing when the
  // query has no such parameter. A parameter without "=" has the empty value.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

// The request as a handler sees it for `method` and `target` as sent, before its headers are
// added; nullopt for a target the server answers 400 (neither a path nor an absolute URL, a
// malformed percent escape, a NUL byte). Thread-safe.
std::optional<ServerRequest> MakeRequest(std::string method, std::string target);

// A regular file opened to be sent as a response body. Move-only; closes the file when dropped.
class ServedFile {
 public:
  // Opens `path` for reading. Fails with "open <path>: <reason>" (kind kNotFound when it does not
  // exist, kIo otherwise) and "open <path>: not a file" (kInvalidInput) for folders and devices.
  static Result<ServedFile> Open(const std::string& path);

  // Opens `relative` (any text a client sent, ".." included) below `folder` as Open does, and
  // only when its real location, with every symbolic link resolved, is inside the real `folder`:
  // anything else fails with "open <path>: outside the served folder" (kind kNotFound, so that
  // it is answered like a missing file). <path> is `folder` and `relative` joined and cleaned.
  static Result<ServedFile> OpenInside(const std::string& folder, std::string_view relative);

  ServedFile(ServedFile&& other) noexcept;
  ServedFile& operator=(ServedFile&& other) noexcept;
  ~ServedFile();

  // The size when opened; that many bytes are sent.
  uint64_t size() const { return size_; }
  // The time of its last change when opened, in nanoseconds since the Unix epoch.
  int64_t modified_ns() const { return modified_ns_; }
  // Reads up to `out.size()` bytes from the start of the file, without changing what is sent, and
  // returns how many (fewer only at its end). Fails with "read: <reason>" (kind kIo).
  Result<size_t> Peek(std::span<char> out) const;
  // Hands over the open descriptor, which the caller closes.
  int Release();

 private:
  ServedFile(int fd, uint64_t size, int64_t modified_ns)
      : fd_(fd), size_(size), modified_ns_(modified_ns) {}
  // Opens `path`, naming `shown` in errors.
  static Result<ServedFile> OpenShown(const std::string& path, const std::string& shown);
  int fd_ = -1;
  uint64_t size_ = 0;
  int64_t modified_ns_ = 0;
};

// Fills `out` with the next bytes of a body of unknown length and returns how many; 0 ends the
// body, an error closes the connection in the middle of it. Called from the connection's thread.
using BodyStream = std::function<Result<size_t>(std::span<char> out)>;

// A body of a length known before its first byte, read as a BodyStream: `size` bytes are
// announced and sent; a stream that ends or fails before that closes the connection.
struct SizedBodyStream {
  uint64_t size = 0;
  BodyStream read;
};

// The answer to a request. A text body is sent with its length; a file with its length, and for a
// status of 200 with a single byte range of a "Range" header answered: 206 with Content-Range, or
// 416 when the range starts past the end (several ranges, or a header that does not parse, get
// the whole file); a stream is sent in chunks, a sized stream with its length. "Content-Type" and
// other headers come from the handler; Content-Length, Date and Accept-Ranges are the server's.
struct ServerResponse {
  int status = 200;
  Headers headers;
  std::variant<std::string, ServedFile, BodyStream, SizedBodyStream> body;
};

// Answers one request. Called concurrently from the connections' threads: it must be
// thread-safe. A FatalError (or any exception) escaping it ends the process, as on any
// background thread.
using Handler = std::function<ServerResponse(const ServerRequest&)>;

struct ServerOptions {
  // Connections served at once; more are closed as they arrive.
  unsigned max_connections = 64;
  // Connections served at once from one client address; more from it are closed as they arrive.
  // 0: no limit but max_connections.
  unsigned max_connections_per_address = 0;
  // A connection that sends or accepts nothing for this long is closed.
  std::chrono::seconds idle_limit{30};
  // A request's line and headers must have arrived within this long of the connection's accept,
  // or on a kept-alive connection within the idle limit of the previous answer; otherwise the
  // connection is closed, so that clients sending a byte now and then cannot hold it.
  std::chrono::seconds header_limit{10};
  // How long Stop() waits for requests in progress before closing their connections.
  std::chrono::milliseconds stop_grace{1'000};
  // The longest request body handed to the handler; a longer one (announced by Content-Length
  // or found while reading) is answered 413 without reaching the handler.
  size_t max_body_bytes = 1 << 20;
};

// A listening server, one thread per connection. Requests whose target is not a path ("/..." or
// an absolute URL), holds a malformed percent escape or a NUL byte, HTTP/1.1 requests without a
// Host header and requests with differing Content-Length headers are answered 400 without
// reaching the handler; request bodies are read whole into the request (one over the options'
// `max_body_bytes` is answered 413, and the connection is then closed). HEAD requests get the
// headers of the handler's answer and never a body byte.
class Server {
 public:
  // Listens on `host` (an IPv4 or IPv6 address, "0.0.0.0" for every IPv4 interface) and `port`
  // (0 for any free one) and serves on background threads until Stop(). Fails with
  // "listen <host>:<port>: <reason>" (kind kNetwork), for example when the port is taken,
  // also by another Server of this process.
  static Result<std::unique_ptr<Server>> Listen(std::string_view host, int port, Handler handler,
                                                ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on.
  int port() const;

  // Closes the listening socket first (a new Server may listen on the port at once), answers
  // requests whose headers arrive from then on 503 with the connection closed, lets requests in
  // progress complete (up to the stop grace), closes every connection and waits for the serving
  // threads. Idempotent; not to be called from a handler.
  void Stop();

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
