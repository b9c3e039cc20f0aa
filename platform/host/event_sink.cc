#include "platform/host/event_sink.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

struct EventSink::State {
  State(std::shared_ptr<Connection> connection, std::string channel)
      : connection(std::move(connection)), channel(std::move(channel)) {}

  const std::shared_ptr<Connection> connection;
  const std::string channel;
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<std::vector<uint8_t>> events;  // encoded envelopes, oldest first
  bool ended = false;                       // the sink is gone or the listener dropped
};

EventSink::EventSink(std::shared_ptr<Connection> connection, std::string channel)
    : connection_id_(connection->id()),
      state_(std::make_shared<State>(std::move(connection), std::move(channel))) {
  try {
    // Detached, so that neither the sink's owner nor a sender ever waits for a blocked write;
    // the thread holds what it needs and ends on its own.
    std::thread([state = state_] { Deliver(state); }).detach();
  } catch (const std::system_error&) {
    state_->ended = true;  // no thread to deliver: the events are refused, never left to pile up
  }
}

EventSink::~EventSink() {
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    state_->events.clear();
  }
  state_->queued.notify_one();
}

Result<void> EventSink::Success(const Value& value) {
  std::vector<uint8_t> envelope = EncodeSuccessEnvelope(value);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->ended && state_->connection->IsClosed()) state_->ended = true;
    if (!state_->ended && state_->events.size() < kMaxQueuedEvents) {
      state_->events.push_back(std::move(envelope));
      state_->queued.notify_one();
      return {};
    }
    if (state_->ended) return Fail(ErrorKind::kUnavailable, "event listener dropped");
    state_->ended = true;
    state_->events.clear();
  }
  // Too far behind: the listener has stopped reading, and is let go rather than waited for.
  state_->queued.notify_one();
  state_->connection->Close();
  return Fail(ErrorKind::kUnavailable, "event listener dropped");
}

void EventSink::Deliver(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    state->queued.wait(lock, [&] { return state->ended || !state->events.empty(); });
    if (state->ended) return;
    std::vector<uint8_t> envelope = std::move(state->events.front());
    state->events.pop_front();
    lock.unlock();
    // A write that makes no progress for the transport's timeout fails and closes the connection.
    Result<void> sent = state->connection->Send(state->channel, envelope);
    lock.lock();
    if (!sent) {
      state->ended = true;
      state->events.clear();
      return;
    }
  }
}

}  // namespace platform
