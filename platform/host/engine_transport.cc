#include "platform/host/engine_transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/file.h"
#include "platform/base/parse.h"

namespace platform {

static_assert(std::endian::native == std::endian::little,
              "frame numbers are copied in host order, which must be little-endian");

namespace {

// The length prefix does not count itself: a frame whose length says 15 takes 19 bytes on the
// socket.
constexpr size_t kLengthSize = 4;
constexpr size_t kHeaderSize = 1 + 4 + 2;  // kind, id, channel-name length
// Also the smallest size the read buffer is given, so that many small frames can arrive in one
// read.
constexpr size_t kReadChunk = 64 * 1024;
// A buffer grown for a large frame is given back once it is empty again.
constexpr size_t kKeptBufferSize = 1024 * 1024;

// Lays a frame out as length, kind, id, channel-name length, channel name and payload. With a
// 3-byte channel name and a 5-byte payload the body is 7 + 3 + 5 = 15 bytes and the result 19.
// Sizes that do not fit go to Fatal instead of coming back as an error, so callers must keep
// payloads within the limit.
std::vector<uint8_t> EncodeFrameParts(FrameKind kind, uint32_t id, std::string_view channel,
                                      std::span<const uint8_t> payload) {
  if (channel.size() > UINT16_MAX) {
    Fatal(fmt::format("channel name of {} bytes is too long for a frame", channel.size()));
  }
  size_t body_size = kHeaderSize + channel.size() + payload.size();
  if (body_size > kMaxFrameSize) {
    Fatal(fmt::format("frame of {} bytes exceeds the 64 MiB limit", body_size));
  }
  std::vector<uint8_t> bytes(kLengthSize + body_size);
  uint8_t* out = bytes.data();
  auto put = [&out](const void* data, size_t size) {
    // An empty span or view may hold a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size == 0) return;
    std::memcpy(out, data, size);
    out += size;
  };
  uint32_t length = static_cast<uint32_t>(body_size);
  uint8_t kind_byte = static_cast<uint8_t>(kind);
  uint16_t channel_size = static_cast<uint16_t>(channel.size());
  put(&length, sizeof length);
  put(&kind_byte, 1);
  put(&id, sizeof id);
  put(&channel_size, sizeof channel_size);
  put(channel.data(), channel.size());
  put(payload.data(), payload.size());
  return bytes;
}

// The zeroed address supplies the terminating null, which is why a path must be at least one byte
// shorter than sun_path: with the 108 bytes Linux has, at most 107.
Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return Fail(MakeError(ErrorKind::kInvalidInput, "engine socket path {} must have 1 to {} bytes",
                          Quote(path), sizeof address.sun_path - 1));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

}  // namespace

std::vector<uint8_t> EncodeFrame(const Frame& frame) {
  return EncodeFrameParts(frame.kind, frame.id, frame.channel, frame.payload);
}

// Parses a frame without its length prefix: the kind is at offset 0, the id at 1 to 4, the
// channel-name length at 5 and 6, and the name starts at 7. The name and payload are copied, so
// the frame outlives the buffer it was read from.
Result<Frame> DecodeFrameBody(std::span<const uint8_t> body) {
  if (body.empty()) return Fail(ErrorKind::kInvalidInput, "empty frame");
  if (body.size() < kHeaderSize) {
    return Fail(MakeError(ErrorKind::kInvalidInput,
                          "frame of {} bytes is shorter than its {}-byte header", body.size(),
                          kHeaderSize));
  }
  Frame frame;
  uint8_t kind = body[0];
  if (kind != static_cast<uint8_t>(FrameKind::kMessage) &&
      kind != static_cast<uint8_t>(FrameKind::kReply)) {
    return Fail(MakeError(ErrorKind::kInvalidInput, "unknown frame kind {}", kind));
  }
  frame.kind = static_cast<FrameKind>(kind);
  std::memcpy(&frame.id, body.data() + 1, sizeof frame.id);
  uint16_t channel_size;
  std::memcpy(&channel_size, body.data() + 5, sizeof channel_size);
  // The subtraction cannot wrap, as the header's size was checked above. A 12-byte body leaves 5
  // bytes after the header, so a declared name of 6 bytes is refused and one of 5 leaves an empty
  // payload.
  if (channel_size > body.size() - kHeaderSize) {
    return Fail(MakeError(ErrorKind::kInvalidInput,
                          "channel name of {} bytes runs past the end of the frame", channel_size));
  }
  const uint8_t* channel = body.data() + kHeaderSize;
  frame.channel.assign(reinterpret_cast<const char*>(channel), channel_size);
  // A reply is matched to its call by id alone, so a channel name on it means the peer speaks the
  // format wrongly.
  if (frame.kind == FrameKind::kReply && !frame.channel.empty()) {
    return Fail(MakeError(ErrorKind::kInvalidInput, "reply frame carries channel name {}",
                          Quote(frame.channel)));
  }
  frame.payload.assign(channel + channel_size, body.data() + body.size());
  return frame;
}

Result<bool> FrameReader::Fill(size_t count) {
  while (end_ - start_ < count) {
    if (end_ == buffer_.size()) MakeRoom(count);
    ssize_t got = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeError(ErrorKind::kNetwork, "reading the engine socket failed: {}",
                            SystemErrorText(errno)));
    }
    if (got == 0) return false;
    end_ += static_cast<size_t>(got);
  }
  return true;
}

// Called when end_ has reached the end of the buffer. If nothing can be moved, the buffer holds
// fewer than `count` bytes, so the new size is always larger: waiting for 200,000 bytes it goes
// from 65,536 to 131,072 and then to exactly 200,000.
void FrameReader::MakeRoom(size_t count) {
  if (start_ > 0) {
    // Move what is left to the front.
    if (end_ > start_) std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    if (end_ < buffer_.size()) return;
  }
  // The buffer grows with the bytes that arrived, never to a declared length ahead of them, so a
  // peer that announces a large frame and sends nothing costs nothing.
  buffer_.resize(std::max(kReadChunk, std::min(count, buffer_.size() * 2)));
}

// Returns the next frame, or an empty optional when the peer closed between two frames; an end
// inside a frame is an error. After an error the reader must not be used further, since a frame
// that failed to decode is not consumed and would be met again.
Result<std::optional<Frame>> FrameReader::Next() {
  // With nothing unread, reading restarts at the front, which saves MakeRoom a move.
  if (start_ == end_) {
    start_ = end_ = 0;
    if (buffer_.size() > kKeptBufferSize) {
      buffer_.resize(kReadChunk);
      buffer_.shrink_to_fit();
    }
  }
  if (!TRY(Fill(kLengthSize))) {
    if (start_ == end_) return std::optional<Frame>();
    return Fail(ErrorKind::kNetwork, "connection closed inside a frame");
  }
  uint32_t length;
  std::memcpy(&length, buffer_.data() + start_, sizeof length);
  // Checked before the body is awaited, so an excessive length ends the reading at once.
  if (length > kMaxFrameSize) {
    return Fail(
        MakeError(ErrorKind::kInvalidInput, "frame of {} bytes exceeds the 64 MiB limit", length));
  }
  if (!TRY(Fill(kLengthSize + length)))
    return Fail(ErrorKind::kNetwork, "connection closed inside a frame");
  // Taken only after the second Fill, which may have changed both the buffer and start_.
  std::span<const uint8_t> body(buffer_.data() + start_ + kLengthSize, length);
  Frame frame = TRY(DecodeFrameBody(body));
  start_ += kLengthSize + length;
  return std::optional<Frame>(std::move(frame));
}

Result<void> WriteAllToSocket(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Fail(ErrorKind::kNetwork,
                    "writing the engine socket timed out: the peer does not read");
      }
      return Fail(MakeError(ErrorKind::kNetwork, "writing the engine socket failed: {}",
                            SystemErrorText(errno)));
    }
    done += static_cast<size_t>(sent);
  }
  return {};
}

// Asks the kernel who is at the other end, so the answer does not depend on anything the peer
// sends. When the question fails, the peer counts as a different user.
bool PeerIsSameUser(int fd, uid_t uid) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  if (size != sizeof credentials) return false;
  return credentials.uid == uid;
}

bool PeerIsSameUser(int fd) { return PeerIsSameUser(fd, geteuid()); }

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(ConnectionId id, int fd) : id_(id), fd_(fd) {}

// The descriptor is closed only here, once no shared pointer to the connection is left. A reader
// or a late reply therefore cannot hit a number that the system has given to another file.
Connection::~Connection() { close(fd_); }

Result<void> Connection::Reply(uint32_t id, std::span<const uint8_t> payload) {
  // Id 0 marks a message whose sender expects no reply, so answering one succeeds without writing.
  if (id == 0) return {};
  return Write(FrameKind::kReply, id, {}, payload);
}

Result<void> Connection::Send(std::string_view channel, std::span<const uint8_t> payload) {
  return Write(FrameKind::kMessage, 0, channel, payload);
}

Result<void> Connection::Write(FrameKind kind, uint32_t id, std::string_view channel,
                               std::span<const uint8_t> payload) {
  // Encoded before the lock is taken, which keeps other writers from waiting for the copying.
  std::vector<uint8_t> bytes = EncodeFrameParts(kind, id, channel, payload);
  // Held for the whole frame, as send may take it in pieces and another thread's bytes must not
  // land between them.
  std::lock_guard lock(write_mutex_);
  if (IsClosed()) return Fail(ErrorKind::kNetwork, "connection closed");
  Result<void> written = WriteAllToSocket(fd_, bytes);
  // A half-written frame would leave the stream unreadable, so the connection ends here.
  if (!written) Close();
  return written;
}

void Connection::Close() {
  // Only the first caller shuts the socket down; later calls do nothing.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // Wakes the reader (and a blocked writer) without freeing the descriptor number.
  shutdown(fd_, SHUT_RDWR);
}

// Ends the connection and keeps the first reason given. The reason is stored before the shutdown,
// because the shutdown wakes the reader in Serve, which then looks for it.
void Connection::CloseFor(std::string reason) {
  {
    std::lock_guard lock(reason_mutex_);
    if (!close_reason_) close_reason_ = std::move(reason);
  }
  Close();
}

std::optional<std::string> Connection::close_reason() const {
  std::lock_guard lock(reason_mutex_);
  return close_reason_;
}

// ---------------------------------------------------------------------------------------------
// EngineServer

// Runs each piece of work on a thread of its own without paying a thread start per piece: work
// goes to the most recently idled worker when one waits, else to a new thread started at once, so
// nothing ever queues behind other work. A worker idle for `idle_timeout` ends on its own; JoinAll
// joins whatever is left.
class EngineServer::ThreadSet {
 public:
  explicit ThreadSet(std::chrono::nanoseconds idle_timeout) : idle_timeout_(idle_timeout) {}

  // Throws std::system_error when a new thread is needed and cannot be started; the work is then
  // not run, and callers keep their own hold on what it carried.
  void Run(std::function<void()> work) {
    std::shared_ptr<Worker> worker;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) {
        StartLocked(std::move(work));
        return;
      }
      // Taking the worker out of idle_ and giving it the work under one lock keeps a second Run
      // from choosing the same worker. Using the latest one lets the others reach their timeout
      // when load drops.
      worker = std::move(idle_.back());
      idle_.pop_back();
      worker->work = std::move(work);
    }
    // The shared pointer keeps the worker alive even if it timed out, took the work and ended
    // before this line.
    worker->wake.notify_one();
  }

  // Waits for all work to finish and joins every thread, including those started by work of
  // the set while it waits. No thread outside the set may call Run meanwhile.
  void JoinAll() {
    {
      std::lock_guard lock(mutex_);
      // From now on a worker ends after its current work instead of idling.
      closing_ = true;
      for (const std::shared_ptr<Worker>& worker : idle_) worker->wake.notify_one();
    }
    // Joins without the lock, since an ending thread needs it to leave. Work still running may
    // start more threads, so the map is taken again until a round finds it empty.
    while (true) {
      std::map<uint64_t, std::thread> alive;
      {
        std::lock_guard lock(mutex_);
        alive.swap(threads_);
      }
      if (alive.empty()) return;
      for (auto& [key, thread] : alive) thread.join();
    }
  }

  ServerThreadCounts Counts() {
    std::lock_guard lock(mutex_);
    return {.started = started_, .alive = threads_.size(), .idle = idle_.size()};
  }

 private:
  struct Worker {
    std::condition_variable wake;
    std::function<void()> work;  // handed over by Run while the worker is idle
  };

  // Needs mutex_ held by the caller: even a thread that finishes at once must then wait for the
  // lock before it looks for its own entry in threads_. If the thread cannot start, the exception
  // leaves before anything is stored or counted.
  void StartLocked(std::function<void()> work) {
    auto worker = std::make_shared<Worker>();
    worker->work = std::move(work);
    uint64_t key = next_key_++;
    threads_.emplace(key,
                     std::thread([this, key, worker = std::move(worker)] { Loop(key, worker); }));
    ++started_;
  }

  void Loop(uint64_t key, const std::shared_ptr<Worker>& worker) {
    std::function<void()> work = std::move(worker->work);
    // A moved-from std::function may still hold something, so it is emptied explicitly; otherwise
    // the wait below could take the old work for new.
    worker->work = nullptr;
    std::unique_lock lock(mutex_, std::defer_lock);
    while (true) {
      work();
      // Destroyed before idling, as it may hold a connection open.
      work = nullptr;
      lock.lock();
      if (closing_) break;
      idle_.push_back(worker);
      auto deadline = std::chrono::steady_clock::now() + idle_timeout_;
      worker->wake.wait_until(lock, deadline, [&] { return worker->work || closing_; });
      // Looks at the work and not at how the wait ended, because Run may hand work over just as
      // the time runs out. Such a worker is already out of idle_ and must still do the work, even
      // while closing.
      if (!worker->work) {
        std::erase(idle_, worker);  // timed out, or woken by JoinAll
        break;
      }
      work = std::move(worker->work);
      worker->work = nullptr;
      lock.unlock();
    }
    // JoinAll may hold this thread's handle already, and then joins it itself. Otherwise nobody
    // will: the thread lets its handle go, and touches nothing of the set after the unlock, so an
    // ended thread is never left unjoined.
    if (auto self = threads_.extract(key)) self.mapped().detach();
  }

  const std::chrono::nanoseconds idle_timeout_;
  std::mutex mutex_;
  std::map<uint64_t, std::thread> threads_;    // every thread not yet ended
  std::vector<std::shared_ptr<Worker>> idle_;  // most recently idled last
  bool closing_ = false;
  uint64_t next_key_ = 0;
  uint64_t started_ = 0;
};

Result<std::unique_ptr<EngineServer>> EngineServer::Start(EngineServerOptions options) {
  const std::string& path = options.socket_path;
  sockaddr_un address = TRY(SocketAddress(path));
  if (!options.on_message)
    return Fail(ErrorKind::kInvalidInput, "engine server needs a message handler");

  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return Fail(MakeError(ErrorKind::kExists, "{} exists and is not a socket", Quote(path)));
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(MakeError(ErrorKind::kIo, "cannot remove the old engine socket {}: {}",
                            Quote(path), SystemErrorText(errno)));
    }
  }

  int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) {
    return Fail(
        MakeError(ErrorKind::kIo, "cannot create the engine socket: {}", SystemErrorText(errno)));
  }
  auto fail = [&](std::string_view what) {
    Error error = MakeError(ErrorKind::kIo, "cannot {} the engine socket {}: {}", what, Quote(path),
                            SystemErrorText(errno));
    close(listen_fd);
    return std::unexpected(std::move(error));
  };
  // On Linux the socket's own mode, less the umask, becomes the file's mode at bind, so the file
  // never exists with wider rights; the chmod afterwards undoes a umask that removed too much.
  if (fchmod(listen_fd, 0600) != 0) return fail("set the mode of");
  if (bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("bind");
  }
  if (chmod(path.c_str(), 0600) != 0) return fail("set the mode of");
  if (listen(listen_fd, SOMAXCONN) != 0) return fail("listen on");
  struct stat created {};
  if (stat(path.c_str(), &created) != 0) return fail("inspect");

  int wake_fd = eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) return fail("create the stop event for");

  std::unique_ptr<EngineServer> server(new EngineServer(std::move(options), listen_fd, wake_fd));
  server->socket_device_ = created.st_dev;
  server->socket_inode_ = created.st_ino;
  server->accept_thread_ = std::thread([raw = server.get()] { raw->AcceptLoop(); });
  return server;
}

EngineServer::EngineServer(EngineServerOptions options, int listen_fd, int wake_fd)
    : options_(std::move(options)),
      allowed_uid_(options_.allowed_uid.value_or(geteuid())),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      threads_(std::make_unique<ThreadSet>(options_.idle_thread_timeout)) {}

EngineServer::~EngineServer() { Stop(); }

// Shuts down in dependency order: first the accept thread, so that no new connection or outside
// Run can appear, then the connections, whose readers wake up, then the worker threads. It waits
// for running handlers, so a handler must not call it. A second caller waits until the first is
// done.
void EngineServer::Stop() {
  std::call_once(stop_once_, [this] {
    stopping_.store(true, std::memory_order_release);
    // The accept thread sleeps in poll without a timeout, so the flag alone would not reach it;
    // the event makes wake_fd_ readable.
    uint64_t one = 1;
    while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    close(listen_fd_);
    close(wake_fd_);

    // Remove the socket file unless another server has put its own there since.
    struct stat current {};
    if (stat(options_.socket_path.c_str(), &current) == 0 && current.st_dev == socket_device_ &&
        current.st_ino == socket_inode_) {
      unlink(options_.socket_path.c_str());
    }

    {
      std::lock_guard lock(connections_mutex_);
      for (auto& [id, connection] : connections_) connection->Close();
    }
    threads_->JoinAll();
    // Messages still waiting are dropped unanswered. They hold their connections, which are
    // released with them.
    std::lock_guard lock(calls_mutex_);
    calls_.clear();
    waiting_bytes_ = 0;
  });
}

// Runs on the accept thread until Stop signals it. The listening socket is non-blocking, so a
// client that gives up between poll and accept4 cannot leave this thread stuck where the stop
// event would not wake it.
void EngineServer::AcceptLoop() {
  pollfd watched[2] = {{.fd = listen_fd_, .events = POLLIN, .revents = 0},
                       {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
  while (!stopping_.load(std::memory_order_acquire)) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (watched[1].revents != 0) break;
    if (watched[0].revents == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: give the system a moment instead of spinning.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    // Done before anything is read from the peer or a thread is spent on it.
    if (!PeerIsSameUser(fd, allowed_uid_)) {
      close(fd);
      continue;
    }
    // Splits the timeout as timeval wants it: 1.5 seconds become 1 and 500,000 microseconds. It
    // limits each blocked send and not the whole frame, so a slow peer that keeps reading is not
    // cut off.
    const auto timeout =
        std::chrono::duration_cast<std::chrono::microseconds>(options_.write_timeout);
    timeval write_timeout{.tv_sec = static_cast<time_t>(timeout.count() / 1000000),
                          .tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof write_timeout);
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(connections_mutex_);
      // No Connection owns the descriptor yet, so it is closed by hand; once one is made, its
      // destructor does that.
      if (connections_.size() >= options_.max_connections) {
        close(fd);
        continue;
      }
      connection = std::make_shared<Connection>(next_connection_id_++, fd);
      connections_.emplace(connection->id(), connection);
    }
    // The extra shared pointer lets the task move the connection out of its constant closure, so
    // that Serve holds the reference itself.
    auto held = std::make_shared<std::shared_ptr<Connection>>(connection);
    try {
      threads_->Run([this, held] { Serve(std::move(*held)); });
    } catch (const std::system_error&) {
      // No thread to read it: the connection ends before it began.
      std::lock_guard lock(connections_mutex_);
      connections_.erase(connection->id());
    }
  }
}

// Reads one connection's messages on a thread of its own until the stream ends, fails or is
// closed, then reports the outcome to on_closed. By then the connection is out of connections_,
// but calls it sent earlier may still be running.
void EngineServer::Serve(std::shared_ptr<Connection> connection) {
  FrameReader reader(connection->fd_);
  Result<void> outcome;
  while (!connection->IsClosed()) {
    Result<std::optional<Frame>> next = reader.Next();
    if (!next) {
      outcome = std::unexpected(std::move(next).error());
      break;
    }
    if (!next->has_value()) break;
    Frame frame = std::move(**next);
    if (frame.kind == FrameKind::kReply) {
      outcome = Fail(MakeError(ErrorKind::kInvalidInput,
                               "unexpected reply frame (id {}) from a client", frame.id));
      break;
    }
    Dispatch(connection, std::move(frame));
  }
  connection->Close();
  {
    std::lock_guard lock(connections_mutex_);
    connections_.erase(connection->id());
  }
  // A recorded reason wins over what the reader saw, which is merely the result of the shutdown.
  // Without one, an end caused by Stop counts as normal.
  if (std::optional<std::string> reason = connection->close_reason()) {
    outcome = Fail(ErrorKind::kNetwork, std::move(*reason));
  } else if (stopping_.load(std::memory_order_acquire)) {
    outcome = {};
  }
  if (options_.on_closed) options_.on_closed(connection->id(), outcome);
}

// Starts, queues or refuses one message. It runs on the connection's reader thread, so messages of
// one connection come here one after another.
void EngineServer::Dispatch(std::shared_ptr<Connection> connection, Frame message) {
  if (stopping_.load(std::memory_order_acquire)) return;
  const CallLimits& limits = options_.call_limits;
  const ConnectionId id = connection->id();
  Call call{std::move(connection), std::move(message)};
  std::unique_lock lock(calls_mutex_);
  ConnectionCalls& calls = calls_[id];
  // A message starts directly only when none of its connection's messages wait, as it would
  // otherwise overtake them.
  if (calls.waiting.empty() && CanStartLocked(calls)) {
    // Counted before the lock is released, so that other readers cannot exceed the limits
    // meanwhile. The count also keeps EndCallLocked from erasing this entry, so `calls` is still
    // valid if the thread fails to start.
    ++calls.running;
    ++running_calls_;
    lock.unlock();
    auto held = std::make_shared<Call>(std::move(call));
    try {
      threads_->Run([this, held] { RunCalls(std::move(*held)); });
      return;
    } catch (const std::system_error&) {
      // No thread to be had now: the message waits for a running one to take it over.
    }
    call = std::move(*held);
    lock.lock();
    --calls.running;
    --running_calls_;
  }
  const size_t size = call.message.payload.size();
  // Waiting messages are picked up only when a running call ends, so with none running a queued
  // one could stay forever. The byte limit compares against what is left: with 100 allowed and 80
  // waiting, 20 bytes fit and 21 are refused. The std::min keeps that remainder from wrapping
  // below zero.
  if (running_calls_ > 0 && calls.waiting.size() < limits.waiting_per_connection &&
      size <= limits.waiting_bytes_in_all - std::min(waiting_bytes_, limits.waiting_bytes_in_all)) {
    waiting_bytes_ += size;
    calls.waiting.push_back(std::move(call));
    return;
  }
  // Looking the connection up created an entry; one with nothing running or waiting is removed
  // again.
  if (calls.running == 0 && calls.waiting.empty()) calls_.erase(id);
  lock.unlock();
  Refuse(call);
}

bool EngineServer::CanStartLocked(const ConnectionCalls& calls) const {
  return calls.running < options_.call_limits.running_per_connection &&
         running_calls_ < options_.call_limits.running_in_all;
}

// Runs a call and then goes on with waiting ones, possibly of other connections, until none may
// start. Ending one call and taking the next happen under the same lock, so no new message can
// grab the freed slot in between.
void EngineServer::RunCalls(Call call) {
  while (true) {
    const ConnectionId id = call.connection->id();
    Handle(call);
    // Dropped before the next message or idling, as it may hold a connection open.
    call = Call{};
    std::lock_guard lock(calls_mutex_);
    EndCallLocked(id);
    if (!TakeWaitingLocked(call)) return;
  }
}

// An exception must not leave the worker thread, as that would end the process; it becomes the
// reason for closing this connection instead.
void EngineServer::Handle(Call& call) {
  std::optional<std::string> close_reason;
  try {
    if (options_.on_message(*call.connection, std::move(call.message)) ==
        Disposition::kCloseConnection) {
      close_reason = "closed by the message handler";
    }
  } catch (const std::exception& error) {
    close_reason = fmt::format("message handler failed: {}", error.what());
  } catch (...) {
    close_reason = "message handler failed";
  }
  if (close_reason) call.connection->CloseFor(std::move(*close_reason));
}

// Runs on the reader's thread, without calls_mutex_; a slow on_refused delays further reading from
// this connection only.
void EngineServer::Refuse(Call& call) {
  try {
    if (options_.on_refused) {
      options_.on_refused(*call.connection, call.message);
      return;
    }
  } catch (...) {
    // Closing the connection below still answers the caller.
  }
  call.connection->CloseFor("too many calls at once");
}

// Needs calls_mutex_ held. The entry exists because a running call keeps it in the map; it goes
// once nothing runs or waits.
void EngineServer::EndCallLocked(ConnectionId id) {
  auto it = calls_.find(id);
  --running_calls_;
  if (--it->second.running == 0 && it->second.waiting.empty()) calls_.erase(it);
}

// Needs calls_mutex_ held. Moves the next waiting message into `call` and counts it as running, or
// returns false. If connections 1, 2 and 3 wait and 2 was served last, the order tried is 3, 1, 2,
// and one at its own limit is skipped, so a busy client cannot starve the rest.
bool EngineServer::TakeWaitingLocked(Call& call) {
  if (stopping_.load(std::memory_order_acquire) || calls_.empty()) return false;
  // Round robin: the connections after the one served last, then from the start.
  auto start = calls_.upper_bound(last_taken_from_);
  for (int pass = 0; pass < 2; ++pass) {
    auto begin = pass == 0 ? start : calls_.begin();
    auto end = pass == 0 ? calls_.end() : start;
    for (auto it = begin; it != end; ++it) {
      ConnectionCalls& calls = it->second;
      if (calls.waiting.empty() || !CanStartLocked(calls)) continue;
      call = std::move(calls.waiting.front());
      calls.waiting.pop_front();
      waiting_bytes_ -= call.message.payload.size();
      ++calls.running;
      ++running_calls_;
      last_taken_from_ = it->first;
      return true;
    }
  }
  return false;
}

Result<void> EngineServer::Send(ConnectionId id, std::string_view channel,
                                std::span<const uint8_t> payload) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(connections_mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end())
      return Fail(MakeError(ErrorKind::kNotFound, "no connection {}", id));
    // The copied pointer keeps the connection alive after the lock is gone, so a peer that reads
    // slowly does not hold up users of the connection table. If it closes meanwhile, the write
    // reports that.
    connection = it->second;
  }
  return connection->Send(channel, payload);
}

ServerThreadCounts EngineServer::ThreadCounts() const { return threads_->Counts(); }

std::vector<ConnectionId> EngineServer::ConnectionIds() const {
  std::lock_guard lock(connections_mutex_);
  std::vector<ConnectionId> ids;
  ids.reserve(connections_.size());
  for (const auto& [id, connection] : connections_) ids.push_back(id);
  return ids;
}

// ---------------------------------------------------------------------------------------------
// EngineClient

struct EngineClient::PendingCall {
  std::promise<Result<std::vector<uint8_t>>> reply;
};

Result<std::unique_ptr<EngineClient>> EngineClient::Connect(const std::string& path,
                                                            EventHandler on_event) {
  sockaddr_un address = TRY(SocketAddress(path));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return Fail(MakeError(ErrorKind::kIo, "cannot create a socket: {}", SystemErrorText(errno)));
  while (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    Error error = MakeError(ErrorKind::kNetwork, "cannot connect to the engine socket {}: {}",
                            Quote(path), SystemErrorText(errno));
    close(fd);
    return std::unexpected(std::move(error));
  }
  std::unique_ptr<EngineClient> client(new EngineClient(fd, std::move(on_event)));
  client->reader_ = std::thread([raw = client.get()] { raw->ReadLoop(); });
  return client;
}

EngineClient::EngineClient(int fd, EventHandler on_event)
    : fd_(fd), on_event_(std::move(on_event)) {}

// The reader is joined before the descriptor is freed, so it cannot read from a reused number.
EngineClient::~EngineClient() {
  Close();
  close(fd_);
}

// The shutdown ends the reader's blocking read, and the reader fails the calls still pending
// before it exits. Calling this from the event handler would make the reader thread join itself.
void EngineClient::Close() {
  std::call_once(close_once_, [this] {
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  });
}

// Sends a message and blocks, without a time limit, until its reply comes or the connection ends.
// Several threads may call at once; each waits for its own id.
Result<std::vector<uint8_t>> EngineClient::Call(std::string_view channel,
                                                std::span<const uint8_t> payload) {
  auto pending = std::make_shared<PendingCall>();
  std::future<Result<std::vector<uint8_t>>> reply = pending->reply.get_future();
  uint32_t id;
  {
    std::lock_guard lock(pending_mutex_);
    // Checked under the same lock that adds the call. FailPending sets ended_ and empties the map
    // under it too, so a call is either refused here or gets an answer later.
    if (ended_) return Fail(ErrorKind::kNetwork, *ended_);
    // After 4,294,967,295 the counter wraps to 0, which is skipped because it means that no reply
    // is wanted; ids still in use are passed over as well.
    do {
      ++last_id_;
    } while (last_id_ == 0 || pending_.contains(last_id_));
    id = last_id_;
    // Registered before the write, since the reply may arrive before the write returns.
    pending_.emplace(id, pending);
  }
  std::vector<uint8_t> bytes = EncodeFrameParts(FrameKind::kMessage, id, channel, payload);
  Result<void> written;
  {
    std::lock_guard lock(write_mutex_);
    written = WriteAllToSocket(fd_, bytes);
  }
  if (!written) {
    std::lock_guard lock(pending_mutex_);
    // When the reader got there first, its reason for the end says more than the write error.
    if (pending_.erase(id) == 1) return std::unexpected(std::move(written).error());
  }
  return reply.get();
}

// Success means that the socket took the bytes, not that the server handled the message.
Result<void> EngineClient::Send(std::string_view channel, std::span<const uint8_t> payload) {
  {
    std::lock_guard lock(pending_mutex_);
    if (ended_) return Fail(ErrorKind::kNetwork, *ended_);
  }
  std::vector<uint8_t> bytes = EncodeFrameParts(FrameKind::kMessage, 0, channel, payload);
  std::lock_guard lock(write_mutex_);
  return WriteAllToSocket(fd_, bytes);
}

void EngineClient::ReadLoop() {
  FrameReader reader(fd_);
  std::string reason = "engine connection closed";
  while (true) {
    Result<std::optional<Frame>> next = reader.Next();
    if (!next) {
      reason += ": " + next.error().message;
      break;
    }
    if (!next->has_value()) break;
    Frame frame = std::move(**next);
    if (frame.kind == FrameKind::kMessage) {
      // Runs on the reader thread, so replies wait while the handler works. A handler must not use
      // Call, which would wait for a reply that only this thread can deliver.
      if (on_event_) on_event_(std::move(frame));
      continue;
    }
    std::shared_ptr<PendingCall> pending;
    {
      std::lock_guard lock(pending_mutex_);
      auto it = pending_.find(frame.id);
      if (it == pending_.end()) continue;  // nobody waits for it any more
      pending = std::move(it->second);
      // Whoever removes an entry from the map is the one to settle it, which keeps a promise from
      // being set twice, as that would throw.
      pending_.erase(it);
    }
    pending->reply.set_value(std::move(frame.payload));
  }
  // Nothing more can be read, so nothing should be written either.
  shutdown(fd_, SHUT_RDWR);
  FailPending(reason);
}

// Setting ended_ and taking the whole map in one step leaves no gap for a new call to slip in
// unanswered. The waiting threads are then woken outside the lock.
void EngineClient::FailPending(const std::string& reason) {
  std::map<uint32_t, std::shared_ptr<PendingCall>> pending;
  {
    std::lock_guard lock(pending_mutex_);
    ended_ = reason;
    pending.swap(pending_);
  }
  for (auto& [id, call] : pending) call->reply.set_value(Fail(ErrorKind::kNetwork, reason));
}

}  // namespace platform
