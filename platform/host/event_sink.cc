#include "platform/host/event_sink.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"

namespace platform {

struct EventSink::State {
  State(std::shared_ptr<Connection> connection, std::string channel)
      : connection(std::move(connection)), channel(std::move(channel)) {}

  const std::shared_ptr<Connection> connection;
  const std::string channel;
  Mutex mutex;
  CondVar queued;
  std::deque<std::vector<uint8_t>> events GUARDED_BY(mutex);  // encoded envelopes, oldest first
  bool ended GUARDED_BY(mutex) = false;  // the sink is gone or the listener dropped
};

EventSink::EventSink(std::shared_ptr<Connection> connection, std::string channel)
    : connection_id_(connection->id()),
      state_(std::make_shared<State>(std::move(connection), std::move(channel))) {
  try {
    // Detached, so that neither the sink's owner nor a sender ever waits for a blocked write;
    // the thread holds what it needs and ends on its own.
    std::thread([state = state_] { Deliver(state); }).detach();
  } catch (const std::system_error&) {
    MutexLock lock(state_->mutex);
    state_->ended = true;  // no thread to deliver: the events are refused, never left to pile up
  }
}

EventSink::~EventSink() {
  {
    MutexLock lock(state_->mutex);
    state_->ended = true;
    state_->events.clear();
  }
  state_->queued.NotifyOne();
}

Result<void> EventSink::Success(const Value& value) {
  std::vector<uint8_t> envelope = EncodeSuccessEnvelope(value);
  {
    MutexLock lock(state_->mutex);
    if (!state_->ended && state_->connection->IsClosed()) state_->ended = true;
    if (!state_->ended && state_->events.size() < kMaxQueuedEvents) {
      state_->events.push_back(std::move(envelope));
      state_->queued.NotifyOne();
      return {};
    }
    if (state_->ended) return Fail(ErrorKind::kUnavailable, "event listener dropped");
    state_->ended = true;
    state_->events.clear();
  }
  // Too far behind: the listener has stopped reading, and is let go rather than waited for.
  state_->queued.NotifyOne();
  state_->connection->Close();
  return Fail(ErrorKind::kUnavailable, "event listener dropped");
}

void EventSink::Deliver(const std::shared_ptr<State>& state) {
  State& shared = *state;
  MutexLock lock(shared.mutex);
  while (true) {
    shared.queued.Wait(shared.mutex, [&]() REQUIRES(shared.mutex) {
      return shared.ended || !shared.events.empty();
    });
    if (shared.ended) return;
    std::vector<uint8_t> envelope = std::move(shared.events.front());
    shared.events.pop_front();
    lock.Unlock();
    // A write that makes no progress for the transport's timeout fails and closes the connection.
    Result<void> sent = shared.connection->Send(shared.channel, envelope);
    lock.Lock();
    if (!sent) {
      shared.ended = true;
      shared.events.clear();
      return;
    }
  }
}

}  // namespace platform
