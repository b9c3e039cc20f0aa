#include "tovaki/interface/event_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string>

namespace tovaki::interface {

struct EventStreams::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> events;  // oldest first
  bool ended = false;
  bool dropped = false;  // too far behind: what it holds is thrown away
};

namespace {

// One stream's reading side: what is left of the piece being written, and the listener, which
// leaves the channel with it.
class StreamReader {
 public:
  StreamReader(EventChannel& channel, std::shared_ptr<EventStreams::Queue> queue,
               EventChannel::ListenerId id)
      : channel_(channel), queue_(std::move(queue)), id_(id) {}
  ~StreamReader() { channel_.RemoveListener(id_); }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  platform::Result<size_t> Read(std::span<char> out) {
    if (written_ == pending_.size()) {
      pending_.clear();
      written_ = 0;
      if (!first_sent_) {
        // Sent at once, so that the page learns the stream is open and how soon to come back.
        first_sent_ = true;
        pending_ = "retry: 2000\n\n";
      } else if (!Fill()) {
        return size_t{0};
      }
    }
    size_t count = std::min(out.size(), pending_.size() - written_);
    std::memcpy(out.data(), pending_.data() + written_, count);
    written_ += count;
    return count;
  }

 private:
  // Takes the queued events, or a keep-alive after a silence; false when the stream has ended.
  bool Fill() {
    std::unique_lock lock(queue_->mutex);
    queue_->changed.wait_for(lock, EventStreams::kKeepAlive,
                             [&] { return queue_->ended || !queue_->events.empty(); });
    if (queue_->dropped) return false;
    if (queue_->events.empty()) {
      if (queue_->ended) return false;
      pending_ = ": keep-alive\n\n";
      return true;
    }
    while (!queue_->events.empty()) {
      pending_ += "data: ";
      pending_ += queue_->events.front();
      pending_ += "\n\n";
      queue_->events.pop_front();
    }
    return true;
  }

  EventChannel& channel_;
  const std::shared_ptr<EventStreams::Queue> queue_;
  const EventChannel::ListenerId id_;
  std::string pending_;
  size_t written_ = 0;
  bool first_sent_ = false;
};

}  // namespace

EventStreams::~EventStreams() { CloseAll(); }

platform::http::BodyStream EventStreams::Open() {
  auto queue = std::make_shared<Queue>();
  {
    std::lock_guard lock(mutex_);
    std::erase_if(queues_, [](const std::weak_ptr<Queue>& held) { return held.expired(); });
    if (closed_) {
      queue->ended = true;
    } else {
      queues_.push_back(queue);
    }
  }
  // The listener holds the queue weakly: a stream that has gone leaves nothing to fill.
  EventChannel::ListenerId id =
      channel_.AddListener([held = std::weak_ptr<Queue>(queue)](const std::string& text) {
        std::shared_ptr<Queue> queue = held.lock();
        if (!queue) return;
        {
          std::lock_guard lock(queue->mutex);
          if (queue->ended) return;
          if (queue->events.size() < kMaxQueuedEvents) {
            queue->events.push_back(text);
          } else {
            queue->ended = queue->dropped = true;
            queue->events.clear();
          }
        }
        queue->changed.notify_one();
      });
  auto reader = std::make_shared<StreamReader>(channel_, std::move(queue), id);
  return [reader](std::span<char> out) { return reader->Read(out); };
}

void EventStreams::CloseAll() {
  std::vector<std::shared_ptr<Queue>> open;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& held : queues_) {
      if (auto queue = held.lock()) open.push_back(std::move(queue));
    }
    queues_.clear();
  }
  for (const auto& queue : open) {
    {
      std::lock_guard lock(queue->mutex);
      queue->ended = true;
    }
    queue->changed.notify_all();
  }
}

}  // namespace tovaki::interface
