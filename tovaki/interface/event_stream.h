// The event stream of the pages: each page that listens gets a listener of its own on the event
// channel, beside the bridge's, with a bounded queue that the page's Server-Sent Events response
// reads.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/http_server.h"
#include "tovaki/common.h"

namespace tovaki::interface {

// The listeners of the pages. Thread-safe.
class EventStreams {
 public:
  // A listener more than this many events behind is dropped: its stream ends, and the page's
  // EventSource connects again.
  static constexpr size_t kMaxQueuedEvents = 4096;
  // How long a stream stays silent before it sends ": keep-alive".
  static constexpr std::chrono::seconds kKeepAlive{15};

  // `channel` outlives the streams.
  explicit EventStreams(EventChannel& channel) : channel_(channel) {}
  // Ends every stream.
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Adds a listener for every later event and returns the body of its response: each event as
  // one "data: <event text>" line and a blank line, ": keep-alive" and a blank line after
  // kKeepAlive without one. The body ends when the listener is dropped or CloseAll runs; the
  // listener goes with the body.
  platform::http::BodyStream Open();

  // Ends every stream opened so far, after the events they hold; later Opens end at once.
  void CloseAll();

  // One listener's events, shared by the channel's side and the response's.
  struct Queue;

 private:
  EventChannel& channel_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Queue>> queues_;
};

}  // namespace tovaki::interface
