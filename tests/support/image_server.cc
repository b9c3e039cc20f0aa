/*
 * Serves pictures kept in memory over HTTPS, and can answer with a fault, delay each answer or
 * keep requests waiting. The setters change maps and values under one mutex, and Serve reads them
 * under the same mutex on the server's threads. A held request sleeps on a condition variable that
 * Release signals; WaitUntilHeld sleeps on the same one to learn that requests have arrived.
 */
#include "tests/support/image_server.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

namespace tovaki::testing {
namespace {

// Tells the format by the first bytes, not by the path. A WebP file is a RIFF container whose
// bytes 4 to 7 hold a size, so its second mark is at offset 8 and needs 12 bytes.
std::string ContentType(const std::vector<uint8_t>& bytes) {
  auto starts = [&](const char* magic, size_t offset = 0) {
    size_t length = std::strlen(magic);
    return bytes.size() >= offset + length &&
           std::memcmp(bytes.data() + offset, magic, length) == 0;
  };
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG")) return "image/png";
  if (starts("GIF8")) return "image/gif";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  return "application/octet-stream";
}

}  // namespace

ImageServer::ImageServer() {
  server_.Handle("GET", "/static/.*",
                 [this](const httplib::Request& request, httplib::Response& response) {
                   Serve(request, response);
                 });
  server_.Start();
}

ImageServer::~ImageServer() {
  {
    // The flag is set under the mutex so that a request reaching the hold check later does not
    // start to wait. The block ends before Release(), which locks the same mutex and would
    // deadlock here.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  Release();
  server_.Stop();
}

void ImageServer::Put(const std::string& path, std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  pictures_[path] = std::move(bytes);
}

void ImageServer::PutForHost(const std::string& host, const std::string& path,
                             std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  host_pictures_[{host, path}] = std::move(bytes);
}

void ImageServer::SetFault(const std::string& path, ImageFault fault) {
  std::lock_guard lock(mutex_);
  faults_[path] = fault;
}

void ImageServer::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void ImageServer::Hold(const std::string& path) {
  std::lock_guard lock(mutex_);
  held_paths_[path] = true;
}

void ImageServer::Release() {
  std::lock_guard lock(mutex_);
  held_paths_.clear();
  // Waiters compare this number, not the map, so a Hold() on the same path right after a release
  // cannot catch them again: one that began to wait at 3 sees 4 and goes on.
  ++release_generation_;
  held_changed_.notify_all();
}

bool ImageServer::WaitUntilHeld(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return held_changed_.wait_for(lock, limit, [&] { return held_now_ >= count; });
}

size_t ImageServer::RequestCount(const std::string& path) const {
  return RequestedHosts(path).size();
}

std::vector<std::string> ImageServer::RequestedHosts(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> hosts;
  for (const auto& [served_path, host] : served_) {
    if (served_path == path) hosts.push_back(host);
  }
  return hosts;
}

size_t ImageServer::MaxInFlight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

void ImageServer::ClearRecord() {
  server_.ClearRecord();
  std::lock_guard lock(mutex_);
  served_.clear();
  // Requests still being answered count towards the new peak: with two in flight it restarts at 2,
  // not 0.
  max_in_flight_ = in_flight_;
}

void ImageServer::Serve(const httplib::Request& request, httplib::Response& response) {
  const std::string path = request.path.substr(std::strlen("/static/"));
  const std::string host = request.get_header_value("Host");
  std::unique_lock lock(mutex_);
  served_.emplace_back(path, host);
  ++in_flight_;
  max_in_flight_ = std::max(max_in_flight_, in_flight_);
  // Lowers the count on each way out of Serve. It is declared after the lock and so destroyed
  // before it, while the mutex is still held.
  struct Leave {
    ImageServer* server;
    ~Leave() { --server->in_flight_; }  // runs under the lock, which is held again by then
  } leave{this};

  if (delay_.count() > 0) {
    auto delay = delay_;
    // Sleeping without the mutex lets other requests arrive and overlap, which the peak then
    // shows; the delay was copied first because SetDelay may change it meanwhile.
    lock.unlock();
    std::this_thread::sleep_for(delay);
    lock.lock();
  }
  if (auto held = held_paths_.find(path); held != held_paths_.end() && !closing_) {
    const uint64_t generation = release_generation_;
    ++held_now_;
    held_changed_.notify_all();
    held_changed_.wait(lock, [&] { return release_generation_ != generation; });
    --held_now_;
  }

  // Faults and pictures are looked up after the waits, so a test can hold a request, change what
  // the path serves and then release it.
  ImageFault fault = ImageFault::kNone;
  if (auto found = faults_.find(path); found != faults_.end()) fault = found->second;
  const std::vector<uint8_t>* picture = nullptr;
  if (auto found = host_pictures_.find({host, path}); found != host_pictures_.end()) {
    picture = &found->second;
  } else if (auto any = pictures_.find(path); any != pictures_.end()) {
    picture = &any->second;
  }

  switch (fault) {
    case ImageFault::kNotFound:
      response.status = 404;
      response.set_content("404 page not found", "text/plain");
      return;
    case ImageFault::kHtmlPage:
      response.status = 200;
      response.set_content(kImageServerHtmlPage, "text/html; charset=utf-8");
      return;
    case ImageFault::kServerError:
      response.status = 500;
      response.set_content("internal server error", "text/plain");
      return;
    // The provider is called after Serve has returned and the mutex is free, so it shares
    // ownership of its own copy of the bytes. Without a picture it promises 1024 bytes, sends 512
    // and returns false, which makes httplib give up the response.
    case ImageFault::kDropConnection: {
      // Promise the whole picture (or some bytes), send half and close.
      auto body = std::make_shared<std::string>(
          picture ? std::string(picture->begin(), picture->end()) : std::string(1024, 'x'));
      response.status = 200;
      response.set_content_provider(body->size(),
                                    picture ? ContentType(*picture) : "application/octet-stream",
                                    [body](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (offset == 0) sink.write(body->data(), body->size() / 2);
                                      return false;
                                    });
      return;
    }
    case ImageFault::kNone:
      break;
  }
  if (picture == nullptr) {
    response.status = 404;
    response.set_content("404 page not found", "text/plain");
    return;
  }
  response.status = 200;
  response.set_content(reinterpret_cast<const char*>(picture->data()), picture->size(),
                       ContentType(*picture));
}

}  // namespace tovaki::testing
