// The bridge in-process: the plugin's channels served over a real socket.
#include "cmd/plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/data/json.h"
#include "support/scratch_app.h"
#include "support/wait.h"
#include "tovaki/common.h"

namespace cmd {
namespace {

// Serves a plugin's channels over a Unix socket inside the test process and checks which client
// receives the events sent through the app. A client's "listen" or "cancel" goes through the
// server's message callback to the messenger that the plugin was set up on. Events come back as
// frames to the client's callback, which stores their texts in an EventLog. Frames arrive in their
// own time, so the log is guarded by a mutex and tests wait on it. A test must have its "listen"
// answered before it sends an event it expects to see.
class EventLog {
 public:
  void Add(const platform::Frame& frame) {
    auto envelope = platform::DecodeEnvelope(frame.payload);
    std::lock_guard lock(mutex_);
    if (envelope && envelope->status == platform::EnvelopeStatus::kSuccess &&
        frame.channel == "flatEvent") {
      texts_.push_back(envelope->result.As<std::string>());
    } else {
      // A frame of the wrong kind is recorded, not dropped, so it counts in Wait and makes a
      // comparison of texts or sizes fail.
      texts_.push_back("<unexpected frame>");
    }
    changed_.notify_all();
  }
  // Waits up to `limit` for `count` events.
  std::vector<std::string> Wait(size_t count,
                                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // Running out of time is no error here: the caller gets whatever has arrived and checks it.
    // Asking for one event more than expected therefore waits out the whole limit and shows that
    // no further one came.
    changed_.wait_for(lock, limit, [&] { return texts_.size() >= count; });
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plugin is set up on the messenger before the server starts, so no message can arrive
    // ahead of it.
    plugin_.InitPlugin(*messenger_);
    platform::EngineServerOptions options;
    // The process number in the name keeps test processes that run at the same time on separate
    // sockets.
    options.socket_path = std::filesystem::temp_directory_path() /
                          ("tovaki_bridge_" + std::to_string(getpid()) + ".sock");
    // The callbacks hold shared ownership of the messenger, so it lives as long as the server can
    // still call them.
    options.on_message = [messenger = messenger_](platform::Connection& connection,
                                                  platform::Frame message) {
      return messenger->Handle(connection, std::move(message));
    };
    // The messenger learns of closed connections only through this callback; forgetting a listener
    // that hung up depends on it.
    options.on_closed = [messenger = messenger_](platform::ConnectionId id,
                                                 const platform::Result<void>&) {
      messenger->ConnectionClosed(id);
    };
    auto server = platform::EngineServer::Start(std::move(options));
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
  }

  // The client's callback keeps a reference to `log`, so the log must outlive the client. The
  // tests declare each log before its client for that reason.
  std::unique_ptr<platform::EngineClient> Connect(EventLog& log) {
    auto client = platform::EngineClient::Connect(
        server_->socket_path(), [&log](platform::Frame frame) { log.Add(frame); });
    EXPECT_TRUE(client);
    return std::move(*client);
  }

  // Waits for the reply, so once it returns the request has been handled and the next event meets
  // the new state.
  static void Call(platform::EngineClient& client, const char* method) {
    auto reply = client.Call("flatEvent", platform::EncodeMethodCall({method, platform::Value()}));
    ASSERT_TRUE(reply);
    auto envelope = platform::DecodeEnvelope(*reply);
    ASSERT_TRUE(envelope && envelope->status == platform::EnvelopeStatus::kSuccess);
  }

  // Members are destroyed in reverse order: the server goes first, then the messenger and the
  // plugin, and last the scratch app that the plugin was built from.
  tovaki::testing::ScratchApp scratch_;
  TovakiPlugin plugin_{scratch_.app()};
  std::shared_ptr<platform::Messenger> messenger_ = std::make_shared<platform::Messenger>();
  std::unique_ptr<platform::EngineServer> server_;
};

// Fields() ties the JSON names to the members. The same table serves for sending the event and for
// parsing it back in the test.
struct Progress {
  std::string id;
  int32_t count = 0;
  static constexpr auto Fields() {
    return std::tuple{platform::Field{"id", "", &Progress::id},
                      platform::Field{"count", "", &Progress::count}};
  }
};

TEST_F(BridgeTest, EventsReachOnlyTheCurrentListener) {
  EventLog first_log, second_log;
  auto first = Connect(first_log);
  tovaki::onEvent(scratch_.app(), "EXPORT", "lost: nobody listens");
  Call(*first, "listen");
  tovaki::onEvent(scratch_.app(), "EXPORT", "清理结束");
  tovaki::downloadComicEventSend(scratch_.app(), Progress{"c<1>", 3});
  // Three events were sent, but the first came before "listen". If it had been kept, it would
  // stand at index 0 and fail the comparison below.
  auto events = first_log.Wait(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"content":"清理结束","function":"EXPORT"})");
  // The content of a download event is JSON itself.
  auto event = platform::ParseJson<tovaki::EventMessage>(events[1], platform::JsonMode::kInterface);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->function, "DOWNLOAD");
  auto progress = platform::ParseJson<Progress>(event->content, platform::JsonMode::kInterface);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->id, "c<1>");
  EXPECT_EQ(progress->count, 3);

  // A second listener takes the stream over; a cancel stops it.
  auto second = Connect(second_log);
  Call(*second, "listen");
  tovaki::onEvent(scratch_.app(), "EXPORT", "to the second");
  EXPECT_EQ(second_log.Wait(1),
            std::vector<std::string>{R"({"content":"to the second","function":"EXPORT"})"});
  Call(*second, "cancel");
  tovaki::onEvent(scratch_.app(), "EXPORT", "after cancel");
  // Only one event is due, so this waits the full 200 ms and still finds one.
  EXPECT_EQ(second_log.Wait(2, std::chrono::milliseconds(200)).size(), 1u);
  // The first client is still connected, yet its log stays at two: neither later event reached it.
  EXPECT_EQ(first_log.Wait(3, std::chrono::milliseconds(200)).size(), 2u);
}

TEST_F(BridgeTest, AListenerThatHungUpIsForgotten) {
  EventLog log;
  auto client = Connect(log);
  Call(*client, "listen");
  client->Close();
  // The server notices the hang-up some time after Close returns. Without this wait the event
  // below could be sent while the connection still counts as open.
  ASSERT_TRUE(tovaki::testing::WaitUntil([&] { return server_->ConnectionIds().empty(); }))
      << "the closed connection is still served";
  tovaki::onEvent(scratch_.app(), "EXPORT", "nobody");  // must neither block nor crash

  // The next listener hears only what is sent after it listens.
  EventLog next_log;
  auto next = Connect(next_log);
  Call(*next, "listen");
  tovaki::onEvent(scratch_.app(), "EXPORT", "the next listener");
  EXPECT_EQ(next_log.Wait(1),
            std::vector<std::string>{R"({"content":"the next listener","function":"EXPORT"})"});
}

}  // namespace
}  // namespace cmd
