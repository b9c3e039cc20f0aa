// The sending end of an event channel for one listener.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/host/engine_transport.h"
#include "platform/host/standard_codec.h"

namespace platform {

// Where one event channel's events go: the connection that listens. Events are queued and
// written, in the order they were queued, by a sender thread of the sink's own, so that whoever
// sends an event never waits for the listener's socket. A listener that falls more than
// kMaxQueuedEvents behind, or whose socket takes nothing for the transport's write timeout, is
// dropped: its connection is closed and later events fail. Thread-safe.
class EventSink {
 public:
  static constexpr size_t kMaxQueuedEvents = 4096;

  EventSink(std::shared_ptr<Connection> connection, std::string channel);
  // Ends the sender after the event it is writing, if any, without waiting for it; events still
  // queued are dropped, as nobody is to receive them any more.
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Queues a success event holding `value`. Fails with "event listener dropped" once the listener
  // has been dropped or its connection has ended (this call may be the one that drops it).
  Result<void> Success(const Value& value);
  ConnectionId connection_id() const { return connection_id_; }

 private:
  struct State;
  static void Deliver(const std::shared_ptr<State>& state);

  const ConnectionId connection_id_;
  std::shared_ptr<State> state_;
};

}  // namespace platform
