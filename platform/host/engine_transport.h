// Platform messages between the host and its client processes over a Unix-domain stream socket.
//
// A frame is a 32-bit little-endian length L of what follows, then L bytes: one byte kind, a
// 32-bit little-endian id, a 16-bit little-endian channel-name length C, C bytes of channel name
// (UTF-8) and the payload, which is the rest. Kind 1 is a message on the named channel; a non-zero
// id asks for a reply carrying the same id, id 0 asks for none. Kind 2 is the reply to the message
// with that id; its channel name is empty and its payload is the encoded reply envelope, or empty
// for "not implemented". A frame over 64 MiB, a truncated frame, an unknown kind or a malformed
// header ends the connection it came on, and only that one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/result.h"

namespace platform {

// The largest frame (counting what follows the length) either side accepts.
inline constexpr uint32_t kMaxFrameSize = 64u * 1024 * 1024;

enum class FrameKind : uint8_t { kMessage = 1, kReply = 2 };

// One decoded frame.
struct Frame {
  FrameKind kind = FrameKind::kMessage;
  uint32_t id = 0;
  std::string channel;
  std::vector<uint8_t> payload;

  bool operator==(const Frame&) const = default;
};

// The whole frame on the wire, length prefix included. Precondition: the channel name is at
// most 65535 bytes and the frame at most kMaxFrameSize (otherwise raises FatalError).
std::vector<uint8_t> EncodeFrame(const Frame& frame);

// Decodes what follows the length prefix of one frame. Fails with "empty frame", "frame of N
// bytes is shorter than its 7-byte header", "unknown frame kind N", "channel name of N bytes runs
// past the end of the frame", or "reply frame carries channel name <name>". Thread-safe.
Result<Frame> DecodeFrameBody(std::span<const uint8_t> body);

// Reads frames from one socket through a buffer. Not thread-safe: one reader per socket.
class FrameReader {
 public:
  // Does not own `fd`.
  explicit FrameReader(int fd) : fd_(fd) {}

  // The next frame; nullopt when the peer closed the socket between two frames. Fails on a read
  // error, on end of data inside a frame ("connection closed inside a frame"), on a length over
  // kMaxFrameSize (without reading the body), and on everything DecodeFrameBody refuses.
  Result<std::optional<Frame>> Next();

 private:
  // Makes at least `count` bytes available from `start_`; false on end of data.
  Result<bool> Fill(size_t count);
  // Makes room after `end_` for a frame of `count` bytes from `start_`, once the buffer is full.
  void MakeRoom(size_t count);

  int fd_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Writes all of `bytes` to the socket, retrying short writes and EINTR; never raises SIGPIPE.
// Not safe for concurrent writers on one socket: callers hold their own lock.
Result<void> WriteAllToSocket(int fd, std::span<const uint8_t> bytes);

// Whether the process at the other end of the connected Unix socket `fd` runs with the user id
// `uid` (by default this process's effective one), as the kernel recorded it at connect time.
// False when the credentials cannot be read. Thread-safe.
bool PeerIsSameUser(int fd, uid_t uid);
bool PeerIsSameUser(int fd);

using ConnectionId = uint64_t;

// One accepted client connection of an EngineServer. Shared by the server and the handlers of
// its calls; keep a std::shared_ptr (from shared_from_this()) to send to it later. All methods
// are thread-safe; a frame is always written whole, under the connection's write lock.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes ownership of the connected socket `fd`.
  Connection(ConnectionId id, int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Unique within one server, starting at 1, never reused.
  ConnectionId id() const { return id_; }

  // Sends the kind-2 reply to message `id`: an encoded envelope, or empty for "not
  // implemented". Id 0 asked for no reply, so nothing is sent. Fails with "connection closed"
  // after Close or once the connection ended, or with the write error.
  Result<void> Reply(uint32_t id, std::span<const uint8_t> payload);

  // Sends a kind-1 message with id 0 (no reply wanted) on `channel`. Fails as Reply does.
  Result<void> Send(std::string_view channel, std::span<const uint8_t> payload);

  // Ends the connection: the server stops reading from it and later writes fail. Idempotent.
  void Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

 private:
  friend class EngineServer;

  Result<void> Write(FrameKind kind, uint32_t id, std::string_view channel,
                     std::span<const uint8_t> payload);
  // Closes, keeping the first reason given, which the closed handler receives.
  void CloseFor(std::string reason);
  std::optional<std::string> close_reason() const;

  const ConnectionId id_;
  const int fd_;  // closed by the destructor only, so that a late write never hits a reused fd
  std::atomic<bool> closed_{false};
  std::mutex write_mutex_;
  mutable std::mutex reason_mutex_;
  std::optional<std::string> close_reason_;
};

// Whether a connection stays open after a message handler returns.
enum class Disposition { kKeepConnection, kCloseConnection };

// Handles one kind-1 message from a client. Each message runs on a thread of its own (threads are
// reused once idle), so a slow handler never delays another message below the server's bounds
// (CallLimits). It replies through the
// connection when `message.id` is not 0, and returns kCloseConnection when the message is
// malformed (for instance a payload the codec cannot decode), which ends that connection only.
// An exception escaping it closes the connection too. It must not call EngineServer::Stop.
using MessageHandler = std::function<Disposition(Connection& connection, Frame message)>;

// Told once per connection that has ended: success when the client closed it or the server
// stopped, else the reason (a malformed frame, "closed by the message handler", ...). Runs on the
// connection's reader thread after the connection left the server; must not call Stop. Peers
// refused for their user id never became connections and are not reported.
using ConnectionClosedHandler = std::function<void(ConnectionId id, const Result<void>& outcome)>;

// Told of a message that the server refuses to run because too many calls are running and
// waiting (CallLimits), on the connection's reader thread; it answers the message through the
// connection. Must not block for long: the connection is not read meanwhile.
using MessageRefusedHandler = std::function<void(Connection& connection, const Frame& message)>;

// How many messages an EngineServer runs at once. A message beyond either running bound waits
// (in arrival order for its connection) until a running one of the bound's kind ends; one that
// cannot wait either, beyond a waiting bound, is refused. A message waits too when no thread can
// be started, as long as some other is running to take it over.
struct CallLimits {
  size_t running_per_connection = 64;
  size_t running_in_all = 256;
  size_t waiting_per_connection = 256;
  size_t waiting_bytes_in_all = size_t{256} << 20;  // payload bytes of the waiting messages
};

struct EngineServerOptions {
  // Where to listen. An existing socket file there is replaced; any other kind of file is left
  // alone and makes Start fail. At most 107 bytes.
  std::string socket_path;
  MessageHandler on_message;
  ConnectionClosedHandler on_closed;  // optional
  // Peers running as another user are closed at once. Unset means this process's effective uid.
  std::optional<uid_t> allowed_uid;
  // How long a thread waits idle for the next message or connection before it ends; zero ends
  // each as soon as its work is done.
  std::chrono::milliseconds idle_thread_timeout = std::chrono::seconds(10);
  CallLimits call_limits{};
  // Unset, a refused message closes its connection (the reason "too many calls at once").
  MessageRefusedHandler on_refused{};
  // Connections beyond this many open ones are closed as soon as they are accepted.
  size_t max_connections = 64;
  // A write to a connection that makes no progress for this long ends the connection, so that a
  // peer that stops reading cannot hold a writer (and the connection's write lock) forever.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(5);
};

// The threads an EngineServer runs for its connections and messages (the accept thread aside).
struct ServerThreadCounts {
  uint64_t started = 0;  // since Start
  size_t alive = 0;      // started and not yet ended, busy or idle
  size_t idle = 0;       // waiting for work
};

// Serves clients on a Unix-domain socket created with mode 0600. Each accepted connection gets a
// reader thread, and each message runs on a thread of its own; threads are reused once idle, and
// a new one starts at once whenever none is idle, so below the bounds of CallLimits no call ever
// waits for another to finish. Calls of one connection thus run concurrently and may reply out of
// order. Every thread is joined by Stop.
class EngineServer {
 public:
  // Creates the socket and starts accepting. Fails when the socket cannot be created, bound or
  // listened on, naming the path and the system error.
  static Result<std::unique_ptr<EngineServer>> Start(EngineServerOptions options);

  // Stops as Stop does.
  ~EngineServer();
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  // Stops accepting, ends every connection, waits for every running handler to return, joins
  // all threads and removes the socket file. Idempotent. Must not be called from a handler.
  void Stop();

  // Sends a kind-1 message with id 0 to connection `id`. Fails with "no connection <id>" when it
  // has ended, or as Connection::Send does. Thread-safe.
  Result<void> Send(ConnectionId id, std::string_view channel, std::span<const uint8_t> payload);

  // The ids of the open connections, ascending. Thread-safe.
  std::vector<ConnectionId> ConnectionIds() const;

  // A snapshot of the server's threads, for diagnostics. Thread-safe.
  ServerThreadCounts ThreadCounts() const;

  const std::string& socket_path() const { return options_.socket_path; }

 private:
  class ThreadSet;

  // One message to run and the connection it came on.
  struct Call {
    std::shared_ptr<Connection> connection;
    Frame message;
  };
  // The running count and the waiting messages of one connection.
  struct ConnectionCalls {
    size_t running = 0;
    std::deque<Call> waiting;
  };

  EngineServer(EngineServerOptions options, int listen_fd, int wake_fd);
  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> connection);
  // Starts the message, or has it wait, or refuses it (CallLimits).
  void Dispatch(std::shared_ptr<Connection> connection, Frame message);
  // Runs `call` and then, on the same thread, waiting messages as long as there are any it may
  // take over.
  void RunCalls(Call call);
  void Handle(Call& call);
  void Refuse(Call& call);
  bool CanStartLocked(const ConnectionCalls& calls) const;
  // Takes the next waiting message that may start, visiting the connections in turn.
  bool TakeWaitingLocked(Call& call);
  void EndCallLocked(ConnectionId id);

  const EngineServerOptions options_;
  const uid_t allowed_uid_;
  const int listen_fd_;
  const int wake_fd_;  // an eventfd that wakes the accept loop for Stop
  dev_t socket_device_ = 0;
  ino_t socket_inode_ = 0;

  std::atomic<bool> stopping_{false};
  std::once_flag stop_once_;
  std::thread accept_thread_;
  std::unique_ptr<ThreadSet> threads_;

  mutable std::mutex connections_mutex_;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections_;
  ConnectionId next_connection_id_ = 1;

  std::mutex calls_mutex_;
  std::map<ConnectionId, ConnectionCalls> calls_;  // connections with messages running or waiting
  size_t running_calls_ = 0;
  size_t waiting_bytes_ = 0;
  ConnectionId last_taken_from_ = 0;
};

// Handles a kind-1 message from the host (an event), on the client's reader thread, in the order
// the host sent them. It must not call Call or Close of the same client.
using EventHandler = std::function<void(Frame event)>;

// A connection to an EngineServer. Call, Send and Close are thread-safe; any number of threads
// may wait in Call at once, each getting the reply with its own id.
class EngineClient {
 public:
  // Connects to the socket at `path`; host->client messages go to `on_event` (dropped when it is
  // empty). Fails naming the path and the system error.
  static Result<std::unique_ptr<EngineClient>> Connect(const std::string& path,
                                                       EventHandler on_event = {});

  // Closes as Close does.
  ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // Sends `payload` on `channel` with a fresh non-zero id and waits for the reply's payload
  // (empty for "not implemented"). Fails with "engine connection closed" (followed by the
  // reason, if any) when the connection ends first, or with the write error.
  Result<std::vector<uint8_t>> Call(std::string_view channel, std::span<const uint8_t> payload);

  // Sends a kind-1 message with id 0, which asks for no reply.
  Result<void> Send(std::string_view channel, std::span<const uint8_t> payload);

  // Ends the connection, fails every waiting Call and joins the reader thread. Idempotent; must
  // not be called from the event handler.
  void Close();

 private:
  struct PendingCall;

  EngineClient(int fd, EventHandler on_event);
  void ReadLoop();
  void FailPending(const std::string& reason);

  const int fd_;
  EventHandler on_event_;
  std::thread reader_;
  std::mutex write_mutex_;
  std::once_flag close_once_;

  std::mutex pending_mutex_;
  std::map<uint32_t, std::shared_ptr<PendingCall>> pending_;
  uint32_t last_id_ = 0;
  std::optional<std::string> ended_;  // why the connection ended, once it has
};

}  // namespace platform
