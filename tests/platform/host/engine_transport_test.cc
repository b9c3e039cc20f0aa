/*
 * Runs a real server and real clients over a Unix socket and checks framing, concurrency, shutdown
 * and the check of the peer's user. The fixture starts a server whose handler picks a behaviour by
 * channel name; handlers run on server threads and report through counters guarded by one mutex
 * and one condition variable, on which the tests wait. Tests that need malformed bytes or the
 * exact order on the wire bypass the client and use a plain socket. Waits in the fixture are
 * bounded by kPatience, and a handler held on the latch must be released before the server can
 * stop.
 */
#include "platform/host/engine_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/host/standard_codec.h"
#include "support/unprivileged.h"
#include "support/wait.h"

namespace platform {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Guards against a hang turning into a stuck test run; no test depends on how fast anything is.
constexpr auto kPatience = 30s;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

template <typename T>
void Put(Bytes& out, T value) {
  // Copies the value in the host's byte order. The frame layout is little-endian, as
  // EncodesTheDocumentedLayout spells out, so the two agree on a little-endian host.
  uint8_t raw[sizeof value];
  std::memcpy(raw, &value, sizeof value);
  out.insert(out.end(), raw, raw + sizeof value);
}

// A frame body as raw bytes, so that tests can also build frames no encoder would write.
Bytes RawFrame(uint32_t length, uint8_t kind, uint32_t id, uint16_t channel_size,
               std::string_view rest) {
  Bytes out;
  // Length and channel size are written as given and not derived from `rest`, which lets a test
  // announce more bytes than it sends. A well-formed frame has length = 7 + channel size + payload
  // size.
  Put(out, length);
  out.push_back(kind);
  Put(out, id);
  Put(out, channel_size);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "engine_transport_XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer it may modify.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Join(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The caller owns the returned descriptor, also when connecting failed: the failure is only
// recorded and the test goes on.
int ConnectRaw(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed struct supplies the terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  return fd;
}

// The assertion leaves only this helper when it fails, so the calling test carries on with the
// failure recorded.
void WriteRaw(int fd, const Bytes& bytes) { ASSERT_TRUE(WriteAllToSocket(fd, bytes).has_value()); }

// True when the peer closed `fd` (end of data or a reset) within the patience limit.
bool ClosedByPeer(int fd) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
    // A timeout or an interrupted poll just starts another slice of 100 ms until the deadline is
    // reached.
    if (poll(&watched, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t got = read(fd, buffer, sizeof buffer);
    // Zero is end of data and a negative result covers a reset. Bytes that arrive before that are
    // read and thrown away, so they cannot hide the close.
    if (got <= 0) return true;
  }
  return false;
}

// Serves a few test channels:
//   "echo"    replies with the payload;
//   "method"  decodes a method call and replies with its name, or with the empty reply for the
//             method "missing"; a payload that does not decode closes the connection;
//   "ordered" holds each of kOrdered calls until all have arrived, then replies from the last
//             payload digit down to the first;
//   "block"   replies only after `release` opened;
//   "together" holds each call until kTogether calls (counting from the last such group) have
//             arrived, then replies with the payload;
//   "event"   sends the payload back as a host message on "flatEvent", then replies empty.
class EngineTransportTest : public testing::Test {
 protected:
  // Must not exceed ten, because an "ordered" call carries its position as a single digit.
  static constexpr int kOrdered = 8;
  static constexpr int kTogether = 32;

  void SetUp() override { StartServer({}); }

  void StartServer(std::optional<uid_t> allowed_uid,
                   std::chrono::milliseconds idle_thread_timeout = 10s) {
    EngineServerOptions options{
        .socket_path = socket_path_,
        .on_message = [this](Connection& connection,
                             Frame message) { return Handle(connection, std::move(message)); },
        .on_closed =
            [this](ConnectionId id, const Result<void>& outcome) {
              // Runs on the server's side while the test thread may be reading `closed_`, hence
              // the lock. Waiters in WaitClosed are woken by the notification.
              std::lock_guard lock(mutex_);
              closed_.emplace(id, outcome);
              changed_.notify_all();
            },
        .allowed_uid = allowed_uid,
        .idle_thread_timeout = idle_thread_timeout,
    };
    Result<std::unique_ptr<EngineServer>> server = EngineServer::Start(std::move(options));
    ASSERT_TRUE(server.has_value()) << server.error().message;
    // Tests that restart the server call Stop on the old one first, because both use the same
    // socket path.
    server_ = std::move(*server);
  }

  void TearDown() override {
    // Stop waits for running handlers, so a "block" handler still on the latch would keep it from
    // returning. Tests may have stopped the server already; Stop is then called a second time
    // here.
    release_.Release();
    if (server_) server_->Stop();
  }

  // Calls run at the same time on several server threads, so what the branches share is touched
  // only under `mutex_`, and replies are sent with the mutex released.
  Disposition Handle(Connection& connection, Frame message) {
    if (message.channel == "echo") {
      (void)connection.Reply(message.id, message.payload);
    } else if (message.channel == "method") {
      Result<MethodCall> call = DecodeMethodCall(message.payload);
      if (!call) return Disposition::kCloseConnection;
      if (call->method == "missing") {
        (void)connection.Reply(message.id, {});
      } else {
        (void)connection.Reply(message.id, EncodeSuccessEnvelope(call->method));
      }
    } else if (message.channel == "ordered") {
      int position = message.payload.at(0) - '0';
      std::unique_lock lock(mutex_);
      ++ordered_arrived_;
      changed_.notify_all();
      // A call goes on once all eight are in and its own position is next, starting with 7. The
      // wait gives the mutex up, so the other calls can get in and be counted.
      bool turn = changed_.wait_for(lock, kPatience, [&] {
        return ordered_arrived_ == kOrdered && ordered_next_ == position;
      });
      if (!turn) ADD_FAILURE() << "call " << position << " never got its turn";
      lock.unlock();
      (void)connection.Reply(message.id, message.payload);
      // The turn passes on only after the reply has been sent. Lowering `ordered_next_` earlier
      // would let the next handler overtake this one on the wire.
      lock.lock();
      --ordered_next_;
      changed_.notify_all();
    } else if (message.channel == "block") {
      {
        std::lock_guard lock(mutex_);
        // Counted before waiting on the latch, so WaitBlocked can tell a test that the call has
        // reached its handler.
        ++blocked_;
        changed_.notify_all();
      }
      release_.Wait();
      // By now the test may have closed the connection, so the outcome is kept for the test to
      // judge instead of being ignored.
      Result<void> replied = connection.Reply(message.id, message.payload);
      std::lock_guard lock(mutex_);
      late_replies_.push_back(replied);
    } else if (message.channel == "together") {
      std::unique_lock lock(mutex_);
      // Computed before this call is counted: arrivals 1 to 32 see 0 to 31 and get 32, arrivals 33
      // to 64 get 64. Counting first would give the 32nd call the end of the next group, and it
      // would wait for calls that never come.
      int group_end = (together_arrived_ / kTogether + 1) * kTogether;
      ++together_arrived_;
      changed_.notify_all();
      // The count is compared with >= because calls of a later group may push it past the end
      // before this thread wakes up.
      if (!changed_.wait_for(lock, kPatience, [&] { return together_arrived_ >= group_end; })) {
        ADD_FAILURE() << "only " << together_arrived_ << " of " << group_end
                      << " calls ran at the same time";
      }
      lock.unlock();
      (void)connection.Reply(message.id, message.payload);
    } else if (message.channel == "event") {
      (void)connection.Send("flatEvent", message.payload);
      (void)connection.Reply(message.id, {});
    }
    return Disposition::kKeepConnection;
  }

  std::unique_ptr<EngineClient> Client(EventHandler on_event = {}) {
    Result<std::unique_ptr<EngineClient>> client =
        EngineClient::Connect(socket_path_, std::move(on_event));
    EXPECT_TRUE(client.has_value()) << client.error().message;
    // A failed connect yields null after recording the failure, so tests check the pointer before
    // using it.
    return client ? std::move(*client) : nullptr;
  }

  // Waits until `count` connections have ended; returns their outcomes by id.
  std::map<ConnectionId, Result<void>> WaitClosed(size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return closed_.size() >= count; }));
    // Returns a copy made under the lock, which the test can then read while further connections
    // end.
    return closed_;
  }

  // Waits until the server's thread counts satisfy `done`; returns the last counts seen.
  ServerThreadCounts WaitThreads(const std::function<bool(const ServerThreadCounts&)>& done) {
    ServerThreadCounts counts;
    EXPECT_TRUE(tovaki::testing::WaitUntil(
        [&] {
          // The counts come from the server, which does not signal the fixture's condition
          // variable, so they are polled. The last sample is kept outside the lambda for the
          // failure text and the return value.
          counts = server_->ThreadCounts();
          return done(counts);
        },
        kPatience))
        << "started " << counts.started << ", alive " << counts.alive << ", idle " << counts.idle;
    return counts;
  }

  // The count runs over the whole test and is not reset, so a second wait has to ask for the total
  // and not for the new calls alone.
  void WaitBlocked(int count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return blocked_ >= count; }));
  }

  static void ExpectEcho(EngineClient& client, std::string_view text) {
    Result<Bytes> reply = client.Call("echo", ToBytes(text));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(ToText(*reply), text);
  }

  TempDir dir_;
  // Its initialiser uses `dir_`, so it must stay declared after it. The directory is also
  // destroyed last, when the server is gone.
  std::string socket_path_ = dir_.Join("engine.sock");
  // Declared before the mutex and the counters, so it is destroyed after them. Its callbacks use
  // those members, which is why TearDown stops the server while they still exist.
  std::unique_ptr<EngineServer> server_;
  tovaki::testing::Latch release_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // This and the fields below are guarded by `mutex_`; `changed_` is signalled when a connection
  // ends or a waiting call has to look again.
  std::map<ConnectionId, Result<void>> closed_;
  int ordered_arrived_ = 0;
  // Runs from 7 down to -1 and is not set back, so a test can send only one group of "ordered"
  // calls.
  int ordered_next_ = kOrdered - 1;
  int blocked_ = 0;
  // Never reset: dividing it by kTogether tells which group a new call belongs to.
  int together_arrived_ = 0;
  std::vector<Result<void>> late_replies_;
};

TEST(EngineFrameTest, EncodesTheDocumentedLayout) {
  // The length 11 is 1 for the kind, 4 for the id, 2 for the channel size, 2 for "ch" and 2 for
  // the payload. It leaves out its own four bytes, which is also why the decoder below gets the
  // bytes from offset 4 on.
  Bytes encoded = EncodeFrame(
      {.kind = FrameKind::kMessage, .id = 0x01020304, .channel = "ch", .payload = {9, 8}});
  EXPECT_EQ(encoded, (Bytes{11, 0, 0, 0, 1, 4, 3, 2, 1, 2, 0, 'c', 'h', 9, 8}));
  Result<Frame> decoded = DecodeFrameBody(std::span(encoded).subspan(4));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->id, 0x01020304u);
  EXPECT_EQ(decoded->channel, "ch");
  EXPECT_EQ(decoded->payload, (Bytes{9, 8}));

  Bytes reply = EncodeFrame({.kind = FrameKind::kReply, .id = 7, .channel = "", .payload = {}});
  // The smallest possible body: the seven header bytes with no channel name and no payload.
  EXPECT_EQ(reply, (Bytes{7, 0, 0, 0, 2, 7, 0, 0, 0, 0, 0}));
}

struct BadFrame {
  std::string name;
  Bytes bytes;
  bool end_of_data;  // whether the client then closes its sending side
  // The full message expected in the outcome that on_closed reports, not something the client
  // receives.
  std::string reason;
};

TEST_F(EngineTransportTest, BadFrameClosesOnlyItsConnection) {
  MethodCall call{.method = "m", .arguments = {}};
  Bytes undecodable = {7, 9, 'x'};
  // Each row breaks one rule. The oversized one sends only a header, so the server must refuse on
  // the announced length, 64 * 1024 * 1024 + 1, without waiting for the body. The truncated one
  // announces 20 bytes and sends 7 + 4. The channel row has 9 - 7 = 2 bytes left for a name that
  // claims 5.
  std::vector<BadFrame> cases = {
      {"oversized length", RawFrame(kMaxFrameSize + 1, 1, 1, 0, ""), false,
       "frame of 67108865 bytes exceeds the 64 MiB limit"},
      {"truncated frame then end of data", RawFrame(20, 1, 1, 4, "echo"), true,
       "connection closed inside a frame"},
      {"truncated length then end of data", {5, 0}, true, "connection closed inside a frame"},
      {"unknown kind", RawFrame(11, 3, 1, 4, "echo"), false, "unknown frame kind 3"},
      {"zero-length frame", {0, 0, 0, 0}, false, "empty frame"},
      {"shorter than the header",
       {3, 0, 0, 0, 1, 1, 0},
       false,
       "frame of 3 bytes is shorter than its 7-byte header"},
      {"channel length past the end", RawFrame(9, 1, 1, 5, "ab"), false,
       "channel name of 5 bytes runs past the end of the frame"},
      {"reply frame from a client", RawFrame(7, 2, 9, 0, ""), false,
       "unexpected reply frame (id 9) from a client"},
      {"reply frame with a channel name", RawFrame(8, 2, 9, 1, "x"), false,
       "reply frame carries channel name \"x\""},
      {"payload the codec refuses", RawFrame(7 + 6 + 3, 1, 1, 6, "method" + ToText(undecodable)),
       false, "closed by the message handler"},
  };
  // Opened before the bad connections and used again after each one, to show that an error stays
  // within its own connection.
  std::unique_ptr<EngineClient> good = Client();
  ASSERT_NE(good, nullptr);
  ExpectEcho(*good, "before");
  for (size_t i = 0; i < cases.size(); ++i) {
    const BadFrame& test = cases[i];
    SCOPED_TRACE(test.name);
    int bad = ConnectRaw(socket_path_);
    WriteRaw(bad, test.bytes);
    // Closes only the sending direction: the server sees end of data, while this side can still
    // read and notice the server's close.
    if (test.end_of_data) shutdown(bad, SHUT_WR);
    EXPECT_TRUE(ClosedByPeer(bad));
    close(bad);
    // The good client stays connected, so after round i exactly i + 1 connections have ended.
    std::map<ConnectionId, Result<void>> closed = WaitClosed(i + 1);
    ASSERT_EQ(closed.size(), i + 1);
    // The map is sorted by id, so its last entry is the newest connection as long as ids grow from
    // one connection to the next.
    const Result<void>& outcome = closed.rbegin()->second;
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, test.reason);
    ExpectEcho(*good, "still served after " + test.name);
  }
  // Only the good client's connection is left.
  EXPECT_EQ(server_->ConnectionIds().size(), 1u);
}

TEST_F(EngineTransportTest, MethodRepliesAndTheEmptyReply) {
  std::unique_ptr<EngineClient> client = Client();
  ASSERT_NE(client, nullptr);
  Result<Bytes> reply =
      client->Call("method", EncodeMethodCall({.method = "dataLocal", .arguments = {}}));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(DecodeEnvelope(*reply)->result, Value("dataLocal"));

  reply = client->Call("method", EncodeMethodCall({.method = "missing", .arguments = {}}));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // An empty reply is a successful call on the transport level; it is the envelope decoder that
  // turns it into "not implemented".
  EXPECT_TRUE(reply->empty());
  EXPECT_EQ(DecodeEnvelope(*reply)->status, EnvelopeStatus::kNotImplemented);
}

TEST_F(EngineTransportTest, LargestFrameIsAccepted) {
  std::unique_ptr<EngineClient> client = Client();
  ASSERT_NE(client, nullptr);
  // The 7 header bytes and the 4 of "echo" bring the body to exactly kMaxFrameSize. The reply
  // carries no channel name and so stays 4 bytes below the limit.
  Bytes payload(kMaxFrameSize - 7 - 4, 0x5a);
  // Different first and last bytes reveal a payload that was shifted or cut, which a uniform
  // filling would hide.
  payload.front() = 1;
  payload.back() = 2;
  Result<Bytes> reply = client->Call("echo", payload);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_TRUE(*reply == payload);
}

TEST_F(EngineTransportTest, CallsRunConcurrentlyAndRepliesMayComeOutOfOrder) {
  // On the wire: the replies of one connection's calls come back in the order the handlers
  // finish, here the reverse of the requests.
  int fd = ConnectRaw(socket_path_);
  for (int i = 0; i < kOrdered; ++i) {
    // One thread can send all the requests because nothing waits for a reply in between; Call
    // would block on the first one, whose handler is the last to finish.
    WriteRaw(fd, EncodeFrame({.kind = FrameKind::kMessage,
                              .id = static_cast<uint32_t>(100 + i),
                              .channel = "ordered",
                              .payload = {static_cast<uint8_t>('0' + i)}}));
  }
  FrameReader reader(fd);
  for (int i = kOrdered - 1; i >= 0; --i) {
    Result<std::optional<Frame>> reply = reader.Next();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    ASSERT_TRUE(reply->has_value());
    EXPECT_EQ((*reply)->kind, FrameKind::kReply);
    // The id is what ties a reply to its request; ids start at 100 to keep them apart from the
    // positions 0 to 7.
    EXPECT_EQ((*reply)->id, static_cast<uint32_t>(100 + i));
    EXPECT_EQ((*reply)->channel, "");
    EXPECT_EQ((*reply)->payload, Bytes{static_cast<uint8_t>('0' + i)});
  }
  close(fd);
}

TEST_F(EngineTransportTest, ConcurrentCallersOnOneClientEachGetTheirOwnReply) {
  std::unique_ptr<EngineClient> client = Client();
  ASSERT_NE(client, nullptr);
  std::vector<std::thread> callers;
  // 16 threads with 200 calls each share one connection. Thread and call number are part of the
  // text, so a reply handed to the wrong caller would not match. The padding runs from 0 to 15 *
  // 37 + 199 = 754 bytes.
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&client, t] {
      for (int i = 0; i < 200; ++i) {
        // Sizes vary so that frames of different lengths interleave on the wire.
        std::string text = fmt::format("{}:{}:{}", t, i, std::string((t * 37 + i) % 3000, 'p'));
        Result<Bytes> reply = client->Call("echo", ToBytes(text));
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        ASSERT_EQ(ToText(*reply), text);
      }
    });
  }
  // The threads refer to `client` on this stack, so they must be joined before the test returns.
  for (std::thread& caller : callers) caller.join();
}

TEST_F(EngineTransportTest, ConcurrentCallsNeverWaitForEachOtherAndIdleThreadsAreReused) {
  std::unique_ptr<EngineClient> client = Client();
  ASSERT_NE(client, nullptr);
  // Each call's handler returns only once all kTogether calls are in their handlers, so a call
  // left waiting for a busy thread would hold the whole group up.
  auto call_together = [&] {
    std::vector<std::thread> callers;
    for (int i = 0; i < kTogether; ++i) {
      callers.emplace_back([&client, i] {
        Result<Bytes> reply = client->Call("together", ToBytes(fmt::format("call {}", i)));
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        EXPECT_EQ(ToText(*reply), fmt::format("call {}", i));
      });
    }
    for (std::thread& caller : callers) caller.join();
  };
  call_together();
  // A reply can reach the client before its handler's thread is idle again, so the count is
  // awaited and not read once.
  ServerThreadCounts after_first = WaitThreads(
      [](const ServerThreadCounts& counts) { return counts.idle == size_t{kTogether}; });
  // 32 calls at once need 32 threads, and the connection's reader makes 33.
  EXPECT_EQ(after_first.started, uint64_t{kTogether} + 1) << "a thread per call, one reader";

  // The second group brings the handler's count from 32 to 64. With 32 idle threads at hand, the
  // number of started threads must not move.
  call_together();
  WaitThreads([](const ServerThreadCounts& counts) { return counts.idle == size_t{kTogether}; });
  EXPECT_EQ(server_->ThreadCounts().started, after_first.started);

  // Calls one after another, each arriving once the previous call's thread is idle again.
  for (int i = 0; i < 100; ++i) {
    ExpectEcho(*client, fmt::format("sequential {}", i));
    WaitThreads([](const ServerThreadCounts& counts) { return counts.idle == size_t{kTogether}; });
  }
  EXPECT_EQ(server_->ThreadCounts().started, after_first.started);
}

TEST_F(EngineTransportTest, IdleThreadsEndAfterTheirTimeout) {
  // The server from SetUp has the ten-second timeout, so it is replaced by one whose idle threads
  // end after a millisecond.
  server_->Stop();
  StartServer({}, 1ms);
  // While a client is connected its reader stays alive, so one living thread means that the call
  // threads have ended.
  auto only_reader = [](const ServerThreadCounts& counts) { return counts.alive == 1; };
  std::unique_ptr<EngineClient> client = Client();
  ASSERT_NE(client, nullptr);
  // After call i the server has started the reader and i + 1 call threads, so 2, 3 and 4 in turn.
  for (int i = 0; i < 3; ++i) {
    ExpectEcho(*client, fmt::format("call {}", i));
    // The call's thread ends, so the next call starts a new one.
    EXPECT_EQ(WaitThreads(only_reader).started, uint64_t(i) + 2);
  }
  // A reader whose connection ended ends as well, and then the server serves a new client.
  client.reset();
  WaitThreads([](const ServerThreadCounts& counts) { return counts.alive == 0; });
  client = Client();
  ASSERT_NE(client, nullptr);
  ExpectEcho(*client, "after");
}

TEST_F(EngineTransportTest, StopEndsIdleThreadsWithoutWaitingForTheirTimeout) {
  server_->Stop();
  StartServer({}, 24h);  // a Stop that waited for the timeout would hang the test
  std::unique_ptr<EngineClient> client = Client();
  ASSERT_NE(client, nullptr);
  ExpectEcho(*client, "x");
  // Makes sure that a thread is really idle before stopping; otherwise Stop might find it still
  // busy and the case would not be covered.
  WaitThreads([](const ServerThreadCounts& counts) { return counts.idle == 1; });
  server_->Stop();
  EXPECT_EQ(server_->ThreadCounts().alive, 0u);
}

TEST_F(EngineTransportTest, HostMessagesReachTheEventHandlerInOrder) {
  // Declared before the client and so destroyed after it, because the client's event handler
  // refers to both.
  std::mutex events_mutex;
  std::vector<Frame> events;
  std::unique_ptr<EngineClient> client = Client([&](Frame event) {
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(event));
  });
  ASSERT_NE(client, nullptr);
  // The handler sends its event before replying, so it has been read when the reply arrives.
  ASSERT_TRUE(client->Call("event", ToBytes("first")).has_value());
  // This test has a single client, so the first id is its connection.
  ConnectionId id = server_->ConnectionIds().at(0);
  ASSERT_TRUE(server_->Send(id, "flatEvent", ToBytes("second")).has_value());
  ExpectEcho(*client, "sync");  // the echo reply follows the event on the same stream
  {
    std::lock_guard lock(events_mutex);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, FrameKind::kMessage);
    // Messages from the host carry id 0 and get no reply.
    EXPECT_EQ(events[0].id, 0u);
    EXPECT_EQ(events[0].channel, "flatEvent");
    EXPECT_EQ(ToText(events[0].payload), "first");
    EXPECT_EQ(ToText(events[1].payload), "second");
  }
  // An id that no connection has: sending to it must report an error and not pass silently.
  Result<void> missing = server_->Send(id + 100, "flatEvent", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, fmt::format("no connection {}", id + 100));
}

TEST_F(EngineTransportTest, ClientEndsCleanlyAndFailsWaitingCallsOnClose) {
  std::unique_ptr<EngineClient> client = Client();
  ASSERT_NE(client, nullptr);
  // Written by the caller thread and read only after the join, which is what makes it usable
  // without a lock.
  Result<Bytes> waiting;
  std::thread caller([&] { waiting = client->Call("block", ToBytes("x")); });
  // Without this wait Close could come before the call was sent, and the test would not cover a
  // call already in progress.
  WaitBlocked(1);
  client->Close();
  caller.join();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().message, "engine connection closed");
  // A call made after Close fails with the same message and does not wait for a reply.
  Result<Bytes> after = client->Call("echo", ToBytes("y"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "engine connection closed");

  // The handler is still held on the latch here, so the end of a connection is reported without
  // waiting for its handlers. Closing between two frames counts as a normal end, hence an outcome
  // without an error.
  std::map<ConnectionId, Result<void>> closed = WaitClosed(1);
  EXPECT_TRUE(closed.begin()->second.has_value());
}

TEST_F(EngineTransportTest, StopWaitsForRunningHandlersAndRemovesTheSocket) {
  std::unique_ptr<EngineClient> client = Client();
  ASSERT_NE(client, nullptr);
  Result<Bytes> waiting;
  std::thread caller([&] { waiting = client->Call("block", ToBytes("x")); });
  WaitBlocked(1);
  // Stop blocks until the handler returns, and the handler waits for this test, so Stop needs a
  // thread of its own.
  std::thread stopper([&] { server_->Stop(); });
  caller.join();  // the connection ends before the handler returns
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().message, "engine connection closed");
  {
    std::lock_guard lock(mutex_);
    // The handler records its reply only after the latch opens, so an empty list shows that it is
    // still running although the client's call has already failed.
    EXPECT_TRUE(late_replies_.empty()) << "Stop must not return before the handler";
  }
  release_.Release();
  stopper.join();
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(late_replies_.size(), 1u);
    // The handler finishes normally but its connection is gone, so the late reply must come back
    // as an error.
    ASSERT_FALSE(late_replies_[0].has_value());
    EXPECT_EQ(late_replies_[0].error().message, "connection closed");
    ASSERT_EQ(closed_.size(), 1u);
    // A connection ended by Stop is reported once and without an error.
    EXPECT_TRUE(closed_.begin()->second.has_value());
  }
  // The socket file is gone, and connecting therefore fails with "No such file" and not with a
  // refused connection.
  EXPECT_FALSE(std::filesystem::exists(socket_path_));
  Result<std::unique_ptr<EngineClient>> refused = EngineClient::Connect(socket_path_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            fmt::format("cannot connect to the engine socket \"{}\": No such file or directory",
                        socket_path_));
}

TEST_F(EngineTransportTest, SocketHasModeSixHundredWhateverTheUmask) {
  server_->Stop();
  // With a mask of 0 nothing is taken away from the mode of a new file, so 0600 can only come from
  // the server itself. The mask is put back right after the start because it applies to the whole
  // process.
  mode_t old_mask = umask(0);
  StartServer({});
  umask(old_mask);
  struct stat info {};
  ASSERT_EQ(stat(socket_path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(EngineTransportTest, StaleSocketIsReplacedAndOtherFilesAreNot) {
  server_->Stop();
  // A socket file left behind by a process that died without removing it.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing a bound socket leaves its file in place, just as after a crash.
  close(stale);
  ASSERT_TRUE(std::filesystem::is_socket(socket_path_));

  StartServer({});
  std::unique_ptr<EngineClient> client = Client();
  ASSERT_NE(client, nullptr);
  ExpectEcho(*client, "fresh");
  client.reset();
  // Takes the socket file away, so that the next line can create a regular file under the same
  // name.
  server_->Stop();

  std::ofstream(socket_path_) << "not a socket";
  Result<std::unique_ptr<EngineServer>> refused = EngineServer::Start(
      {.socket_path = socket_path_,
       .on_message = [](Connection&, Frame) { return Disposition::kKeepConnection; },
       .on_closed = {},
       .allowed_uid = {}});
  // The server may remove a leftover socket but no other kind of file; the content check below
  // shows that the file was not touched.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            fmt::format("\"{}\" exists and is not a socket", socket_path_));
  std::ifstream kept(socket_path_);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "not a socket");
}

TEST(PeerIsSameUserTest, ComparesThePeerUidWithTheGivenOne) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Both ends belong to this process, so the peer's user is its own. Without a second argument the
  // check compares with the current user, and the next line gives the same answer explicitly.
  EXPECT_TRUE(PeerIsSameUser(pair[0]));
  EXPECT_TRUE(PeerIsSameUser(pair[0], geteuid()));
  // Any different number will do; no account with that id has to exist.
  EXPECT_FALSE(PeerIsSameUser(pair[0], geteuid() + 1));
  close(pair[0]);
  close(pair[1]);

  // Not a socket at all: no credentials, so no trust.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(PeerIsSameUser(pipe_fds[0]));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(PeerIsSameUserTest, RecognisesAProcessOfAnotherUser) {
  // As root the peer runs as nobody, another user; otherwise as this process's own user, and the
  // other user is one the check is told to expect.
  const uid_t peer_uid = tovaki::testing::UnprivilegedUid();
  // An abstract address needs no file, so the other user is not stopped by file modes first.
  std::string name = fmt::format("tovaki-peer-test-{}", getpid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which marks the address as abstract; the name starts
  // after it.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // An abstract name is as long as the address size says, without a terminator. Passing the whole
  // struct would make the trailing zeros part of the name, so bind and connect must use this same
  // size.
  socklen_t address_size = offsetof(sockaddr_un, sun_path) + 1 + name.size();
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), address_size), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  std::string peer_result;
  // The peer holds its connection until this side closes it, so it has to run beside the checks
  // below.
  std::thread peer([&] {
    peer_result = tovaki::testing::AsUnprivilegedUser("", [&]() -> std::string {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), address_size) != 0) {
        return "cannot connect";
      }
      char byte;
      (void)read(fd, &byte, 1);  // holds the connection until the listener closes it
      close(fd);
      return "";
    });
  });
  pollfd waiting{listener, POLLIN, 0};
  // The wait is limited, because a bare accept would hang for good if the peer could not connect.
  int accepted = poll(&waiting, 1, 10'000) == 1 ? accept(listener, nullptr, nullptr) : -1;
  EXPECT_GE(accepted, 0) << "no peer connected within ten seconds";
  if (accepted >= 0) {
    // Run as root, the peer is another user and must be refused by default; run as an ordinary
    // user, both are the same and it must be accepted.
    EXPECT_EQ(PeerIsSameUser(accepted), peer_uid == geteuid());
    EXPECT_TRUE(PeerIsSameUser(accepted, peer_uid));
    EXPECT_FALSE(PeerIsSameUser(accepted, peer_uid + 1));
    close(accepted);
  }
  // Closed before the join: a peer still queued but never accepted is cut off, so its read returns
  // and the thread can end.
  close(listener);
  peer.join();
  EXPECT_EQ(peer_result, "");
}

TEST_F(EngineTransportTest, PeersOfAnotherUserAreClosedAtOnce) {
  server_->Stop();
  StartServer(geteuid() + 1);  // as if this process were another user than the test's clients
  std::unique_ptr<EngineClient> client = Client();
  // Connecting succeeds even for a refused user, because the system completes it before the server
  // looks at the peer. The refusal shows up only with the first call.
  ASSERT_NE(client, nullptr);
  Result<Bytes> reply = client->Call("echo", ToBytes("x"));
  ASSERT_FALSE(reply.has_value());
  // Which message appears depends on whether the server closes before or after the request is
  // written, so both are accepted.
  EXPECT_TRUE(reply.error().message.starts_with("engine connection closed") ||
              reply.error().message.starts_with("writing the engine socket failed"))
      << reply.error().message;
  EXPECT_TRUE(server_->ConnectionIds().empty());
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(closed_.empty()) << "a refused peer never becomes a connection";
}

}  // namespace
}  // namespace platform
