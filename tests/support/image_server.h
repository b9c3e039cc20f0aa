// A fake image server for tests and benchmarks: HTTPS on 127.0.0.1 with a certificate of the
// tests' authority, serving pictures under "/static/<path>" as the service's image servers do.
//
// It answers for every image server name at once. The service client reaches it under those names
// when the alternative endpoint of its switch key is address() (the image host stays in the TLS
// name and the Host header, which the fake records); the general client, which is never
// redirected, reaches it at url() given as the picture's own file server, with an image switch key
// outside the image server table.
//
// Pictures and faults are set per path and may be changed while the server runs; every request is
// recorded. Handlers run on the server's threads; every member is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/test_server.h"

namespace tovaki::testing {

// What the server answers for a path instead of its picture.
enum class ImageFault {
  kNone,
  kNotFound,        // 404 with a short text
  kHtmlPage,        // 200 with an HTML page, as a captive portal or an error page sends
  kServerError,     // 500 with a short text
  kDropConnection,  // 200 promising the whole picture, then the connection closes halfway
};

class ImageServer {
 public:
  // Starts serving. Throws std::runtime_error when the server cannot be set up.
  ImageServer();
  // Releases held requests, then stops.
  ~ImageServer();
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;

  // "127.0.0.1:<port>": the alternative endpoint that sends the image hosts here.
  std::string address() const { return server_.address(); }
  // "https://127.0.0.1:<port>": a file server address that reaches the server directly.
  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }

  // Serves `bytes` for "/static/<path>" (path without the leading "/") to requests for any host,
  // with a content type that matches the picture's format. Replaces what the path served before.
  void Put(const std::string& path, std::vector<uint8_t> bytes);
  // Serves `bytes` for the path only to requests whose Host header is `host` (as
  // "img3.qiro.invalid"); such a picture wins over one put for any host.
  void PutForHost(const std::string& host, const std::string& path, std::vector<uint8_t> bytes);
  // Answers `fault` for the path (kNone: its picture again). A path with neither a picture nor a
  // fault gets 404.
  void SetFault(const std::string& path, ImageFault fault);
  // Waits `delay` before answering each request from now on (zero: none).
  void SetDelay(std::chrono::milliseconds delay);

  // Keeps every request for the path waiting, without an answer, until Release() or destruction.
  void Hold(const std::string& path);
  // Answers every held request and holds nothing more.
  void Release();
  // Waits until `count` requests are held at once; false when that has not happened within
  // `limit` (a test failure, not a measurement).
  bool WaitUntilHeld(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The number of requests for the path so far (compared after percent-decoding, as served).
  size_t RequestCount(const std::string& path) const;
  // The Host headers of the requests for the path, in arrival order.
  std::vector<std::string> RequestedHosts(const std::string& path) const;
  // Every request so far, of any path, as received (raw targets).
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  size_t request_count() const { return server_.request_count(); }
  // The most requests that were being answered at the same moment.
  size_t MaxInFlight() const;
  // Forgets the record (requests and the in-flight peak).
  void ClearRecord();

 private:
  void Serve(const httplib::Request& request, httplib::Response& response);

  HttpsServer server_;
  mutable std::mutex mutex_;
  std::condition_variable held_changed_;
  std::map<std::string, std::vector<uint8_t>> pictures_;                               // by path
  std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> host_pictures_;  // host, path
  std::map<std::string, ImageFault> faults_;
  std::map<std::string, bool> held_paths_;
  std::chrono::milliseconds delay_{0};
  size_t held_now_ = 0;
  uint64_t release_generation_ = 0;
  bool closing_ = false;
  std::vector<std::pair<std::string, std::string>> served_;  // path, Host of each request
  size_t in_flight_ = 0;
  size_t max_in_flight_ = 0;
};

// The HTML page of ImageFault::kHtmlPage.
inline constexpr char kImageServerHtmlPage[] =
    "<!DOCTYPE html><html><head><title>Not an image</title></head><body>blocked</body></html>";

}  // namespace tovaki::testing
