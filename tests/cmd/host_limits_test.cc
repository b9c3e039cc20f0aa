// The real program under peers that misbehave on its socket: what they cost the host in memory
// and threads, read from /proc, and that the host goes on answering everyone else.
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "host_support.h"
#include "platform/host/embedder.h"
#include "qiro/settings.h"
#include "tests/support/image_server.h"
#include "tests/support/test_images.h"
#include "tests/support/test_server.h"
#include "tests/support/wait.h"

namespace tovaki_test {
namespace {

using platform::EnvelopeStatus;
using platform::Frame;
using platform::FrameKind;
using platform::Value;
using platform::ValueMap;

// Sanitizers keep shadow memory and freed blocks of their own, which grow with what the program
// touches; the bounds below scale with them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kMemoryScale = 4;
#else
constexpr int64_t kMemoryScale = 1;
#endif
constexpr int64_t kMiB = 1024;  // in the kB of /proc

std::vector<uint8_t> CallFrame(uint32_t id, const std::string& method, const std::string& params) {
  ValueMap arguments{{Value("method"), Value(method)}, {Value("params"), Value(params)}};
  return platform::EncodeFrame(Frame{FrameKind::kMessage, id, "method",
                                     platform::EncodeMethodCall({"flatInvoke", Value(arguments)})});
}

// The replies a raw peer reads, decoded; gives up (a test failure) after a generous guard time.
class RawPeer {
 public:
  explicit RawPeer(const std::filesystem::path& socket) : fd_(ConnectRaw(socket)), reader_(fd_) {
    timeval guard{.tv_sec = 60, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ~RawPeer() { close(fd_); }
  bool connected() const { return fd_ >= 0; }
  bool Write(std::span<const uint8_t> bytes) { return WriteRaw(fd_, bytes); }
  // Whether the host has read all that was written (the system holds none of it for the host).
  bool AllRead() const {
    int unread = 0;
    return ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread == 0;
  }

  // The next reply: its id and envelope; id 0 when the connection ended or the guard ran out.
  std::pair<uint32_t, platform::Envelope> NextReply() {
    auto frame = reader_.Next();
    if (!frame || !frame->has_value()) return {0, {}};
    auto envelope = platform::DecodeEnvelope((*frame)->payload);
    return {(*frame)->id, envelope ? *envelope : platform::Envelope{}};
  }

 private:
  int fd_;
  platform::FrameReader reader_;
};

class HostLimitsTest : public ::testing::Test {
 protected:
  void Start(std::string program = "tovaki") {
    host_ = std::make_unique<HostProcess>(installation_, std::map<std::string, std::string>{},
                                          std::move(program));
    ASSERT_TRUE(host_->WaitUntilServing()) << host_->Stdout() << host_->Stderr();
    auto client = platform::EngineClient::Connect(installation_.socket().string());
    ASSERT_TRUE(client) << client.error().message;
    client_ = std::move(*client);
  }

  int64_t Status(const std::string& field) const { return ProcStatus(host_->pid(), field); }

  void ExpectAnswering() {
    CallReply reply = Invoke(*client_, "downloadRunning", "");
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "true");
  }

  Installation installation_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<platform::EngineClient> client_;
};

TEST_F(HostLimitsTest, DeclaredLengthsAndNullListsCostWhatArrivesNotWhatTheyAnnounce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int64_t rss_before = Status("VmRSS");

  // Twenty peers announce the largest frame and send nothing more.
  std::vector<std::unique_ptr<RawPeer>> announcers;
  const uint8_t length[] = {0, 0, 0, 4};  // 64 MiB, little-endian
  for (int i = 0; i < 20; ++i) {
    announcers.push_back(std::make_unique<RawPeer>(installation_.socket()));
    ASSERT_TRUE(announcers.back()->connected());
    ASSERT_TRUE(announcers.back()->Write(length));
  }
  // Each announcer's reader waits for its body once the host has taken every announcement and
  // has nothing left to do.
  ExpectAnswering();
  EXPECT_TRUE(tovaki::testing::WaitUntil([&] {
    return std::ranges::all_of(announcers, [](const auto& peer) { return peer->AllRead(); });
  })) << "the host did not read every announced length";
  EXPECT_TRUE(tovaki::testing::WaitUntilAsleep(host_->pid())) << "the host keeps running";
  const int64_t rss_announced = Status("VmRSS");
  EXPECT_LT(rss_announced - rss_before, 64 * kMiB * kMemoryScale)
      << "before " << rss_before << " kB, after " << rss_announced << " kB";
  announcers.clear();

  // One frame as large as any may be, a method call whose argument is a list of nulls.
  const size_t frame_limit = platform::kMaxFrameSize;
  std::vector<uint8_t> call = platform::EncodeMethodCall({"flatInvoke", Value()});
  call.pop_back();  // the null argument gives way to the list
  const size_t header = 4 + 1 + 4 + 2 + std::string_view("method").size();
  const uint32_t count = static_cast<uint32_t>(frame_limit - (header - 4) - call.size() - 6);
  call.push_back(12);  // list
  call.push_back(255);
  call.insert(call.end(), reinterpret_cast<const uint8_t*>(&count),
              reinterpret_cast<const uint8_t*>(&count) + 4);
  call.resize(call.size() + count, 0);
  std::vector<uint8_t> frame = platform::EncodeFrame(Frame{FrameKind::kMessage, 7, "method", call});
  ASSERT_EQ(frame.size(), frame_limit + 4);

  const int64_t peak_before = Status("VmHWM");
  RawPeer peer(installation_.socket());
  ASSERT_TRUE(peer.Write(frame));
  auto [id, envelope] = peer.NextReply();
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(envelope.status, EnvelopeStatus::kError);
  EXPECT_EQ(envelope.error_message, "params error");
  const int64_t peak_after = Status("VmHWM");
  // The frame itself is held a few times over while it is read; its values never are.
  EXPECT_LT(peak_after - peak_before, 512 * kMiB * kMemoryScale)
      << "peak before " << peak_before << " kB, after " << peak_after << " kB";
  ExpectAnswering();
}

TEST_F(HostLimitsTest, CallsBeyondTheBoundsWaitOrAreRefusedAndOthersAreStillAnswered) {
  tovaki::testing::ImageServer images;
  ASSERT_NO_FATAL_FAILURE(Start("tovaki-testhost"));
  ASSERT_TRUE(Invoke(*client_, "setImageSwitchAddress", "0").ok);
  ASSERT_TRUE(Invoke(*client_, "setUseApiClientLoadImage", "false").ok);
  const int64_t threads_before = Status("Threads");

  // Calls that stay in the host until the image server answers, all sent at once by a peer that
  // reads nothing meanwhile: a few times more than one connection may run and keep waiting.
  const platform::CallLimits limits;
  const size_t refused = 80;
  const size_t sent = limits.running_per_connection + limits.waiting_per_connection + refused;
  std::vector<uint8_t> calls;
  for (size_t i = 1; i <= sent; ++i) {
    const std::string path = fmt::format("held/{}.jpg", i);
    images.Put(path, tovaki::testing::TestJpeg(8, 8));
    images.Hold(path);
    auto frame = CallFrame(static_cast<uint32_t>(i), "remoteImageData",
                           nlohmann::json{{"fileServer", images.url()}, {"path", path}}.dump());
    calls.insert(calls.end(), frame.begin(), frame.end());
  }
  RawPeer peer(installation_.socket());
  ASSERT_TRUE(peer.Write(calls));

  // The calls that can neither run nor wait are answered at once, the others not yet.
  std::set<uint32_t> refused_ids;
  for (size_t i = 0; i < refused; ++i) {
    auto [id, envelope] = peer.NextReply();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(envelope.error_message, platform::kTooManyCalls);
    refused_ids.insert(id);
  }
  EXPECT_EQ(*refused_ids.begin(), sent - refused + 1);
  ASSERT_TRUE(images.WaitUntilHeld(5));
  const int64_t threads_busy = Status("Threads");
  EXPECT_LE(threads_busy - threads_before, static_cast<int64_t>(limits.running_per_connection) + 8)
      << "threads before " << threads_before << ", while busy " << threads_busy;
  // Another connection is not held up by them.
  ExpectAnswering();

  images.Release();
  size_t answered = 0;
  size_t pictures = 0;
  for (size_t i = refused; i < sent; ++i) {
    auto [id, envelope] = peer.NextReply();
    ASSERT_NE(id, 0u) << "after " << answered << " answers";
    // On a loaded machine a held fetch may run out of patience first: an error of its own.
    if (envelope.status == EnvelopeStatus::kSuccess) ++pictures;
    EXPECT_NE(envelope.error_message, platform::kTooManyCalls) << id;
    EXPECT_FALSE(refused_ids.contains(id));
    ++answered;
  }
  EXPECT_EQ(answered, sent - refused);
  EXPECT_GT(pictures, 0u);
  ExpectAnswering();
}

TEST_F(HostLimitsTest, AFailedCallLogsOnlyTheStartOfAHugeParameter) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string huge(2 * 1024 * 1024, '7');
  struct Case {
    std::string method;
    std::string params;
  };
  const Case cases[] = {{huge, ""}, {"setDownloadRunning", huge + "x"}};
  for (const auto& c : cases) {
    CallReply reply = Invoke(*client_, c.method, c.params);
    EXPECT_FALSE(reply.ok);
    EXPECT_GT(reply.text.size(), huge.size()) << "the reply keeps the whole error";
  }
  const std::string out = host_->Stdout();
  // The database layer's statement lines are there too; the parameter alone was megabytes.
  EXPECT_LT(out.size(), 64u * 1024);
  EXPECT_NE(out.find("flatInvoke on channel method: 777"), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("... ({} bytes)", huge.size())), std::string::npos) << out;
}

TEST_F(HostLimitsTest, AGamePageNestedTooDeeplyIsRefusedBeforeItIsParsed) {
  std::string page;
  for (int i = 0; i < 40000; ++i) page += "<div>";
  page += "<a class=layui-btn href=/deep>";
  tovaki::testing::HttpsServer site;
  site.Handle("GET", "/hhh.php", [&page](const httplib::Request&, httplib::Response& response) {
    response.set_content(page, "text/html");
  });
  site.Start();
  // The game host is under the service's domain; its alternative address takes effect on the
  // next start.
  ASSERT_NO_FATAL_FAILURE(Start("tovaki-testhost"));
  ASSERT_TRUE(Invoke(*client_, "saveProperty",
                     nlohmann::json{{"name", "switchAddress2"}, {"value", site.address()}}.dump())
                  .ok);
  ASSERT_TRUE(Invoke(*client_, "setSwitchAddress", "2").ok);
  client_.reset();
  ASSERT_EQ(host_->Stop(SIGTERM), 0) << host_->Stderr();
  ASSERT_NO_FATAL_FAILURE(Start("tovaki-testhost"));

  CallReply reply = Invoke(*client_, "downloadGame",
                           fmt::format("https://{}/hhh.php?id=1", qiro::settings::GameHost()));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "html: page nested more than 1024 levels deep");
  EXPECT_EQ(site.request_count(), 1u);
  ExpectAnswering();
}

}  // namespace
}  // namespace tovaki_test
