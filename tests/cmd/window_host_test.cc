// The program's window under a virtual display: its size and maximised state survive a restart.
// Runs where DISPLAY is set (ctest runs it inside scripts/with-xvfb.sh); skips elsewhere.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "host_support.h"

namespace tovaki_test {
namespace {

// Runs the program as a separate process and watches its window from outside with X command-line
// tools. Start launches a process on installation_, connects client_ to its socket and finds
// window_ by title; the other helpers read settings through client_ and size or state through
// window_, so Start has to come first. Stop ends the process but keeps installation_, which is how
// a later Start meets the settings saved by the run before it.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class HostWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset. A skip in SetUp also keeps the test body from running.
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";
    environment_["DISPLAY"] = display;
    if (const char* cache = std::getenv("XDG_CACHE_HOME")) environment_["XDG_CACHE_HOME"] = cache;
  }

  void Start() {
    host_ = std::make_unique<HostProcess>(installation_, environment_);
    ASSERT_TRUE(host_->WaitUntilServing()) << host_->Stdout() << host_->Stderr();
    auto client = platform::EngineClient::Connect(installation_.socket().string());
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    // The socket can answer before the window is mapped, so the search repeats until it prints an
    // id. The anchors keep out longer titles that merely contain the word.
    window_ = WaitFor([] {
      std::string out;
      RunCommand({"/usr/bin/xdotool", "search", "--name", "^tovaki$"}, &out);
      return Trim(out);
    });
    ASSERT_FALSE(window_.empty()) << "no window titled tovaki";
  }

  // Polls `probe` until it returns a non-empty text or ten seconds pass.
  template <typename Probe>
  static std::string WaitFor(Probe probe) {
    for (int i = 0; i < 200; ++i) {
      std::string value = probe();
      if (!value.empty()) return value;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  // Turns a match into a non-empty text so that WaitFor can do the polling. The key goes into the
  // JSON unescaped, so it must be a plain name.
  bool WaitForSetting(const std::string& key, const std::string& expected) {
    return !WaitFor([&]() -> std::string {
              return Invoke(*client_, "loadProperty", "{\"name\":\"" + key + "\"}").text == expected
                         ? "yes"
                         : "";
            }).empty();
  }

  std::string Geometry() {
    std::string out;
    RunCommand({"/usr/bin/xdotool", "getwindowgeometry", window_}, &out);
    auto at = out.find("Geometry: ");
    // The label is 10 characters long, so "Geometry: 700x500" yields "700x500". Without the label
    // the raw output comes back and shows up in the failed expectation.
    return at == std::string::npos ? out : Trim(out.substr(at + 10));
  }

  bool Maximized() {
    std::string out;
    RunCommand({"/usr/bin/xprop", "-id", window_, "_NET_WM_STATE"}, &out);
    return out.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos;
  }

  void Stop() {
    client_.reset();
    EXPECT_EQ(host_->Stop(SIGTERM), 0);
  }

  Installation installation_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<platform::EngineClient> client_;
  std::string window_;
};

TEST_F(HostWindowTest, SizeAndMaximisedStateComeBackAfterARestart) {
  // An ASSERT inside Start returns only from Start; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Geometry(), "600x900");
  RunCommand({"/usr/bin/xdotool", "windowsize", window_, "700", "500"}, nullptr);
  // Waits until the new size has reached the settings, since stopping sooner could end the process
  // before it is stored.
  EXPECT_TRUE(WaitForSetting("window_width", "700"));
  EXPECT_TRUE(WaitForSetting("window_height", "500"));
  Stop();

  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Geometry(), "700x500");
  EXPECT_FALSE(Maximized());
  RunCommand({"/usr/bin/wmctrl", "-i", "-r", window_, "-b", "add,maximized_vert,maximized_horz"},
             nullptr);
  EXPECT_TRUE(WaitForSetting("full_screen", "true"));
  Stop();

  ASSERT_NO_FATAL_FAILURE(Start());
  // The window manager may apply the state after the window appears, hence polling instead of a
  // single look.
  EXPECT_FALSE(WaitFor([&] { return Maximized() ? "yes" : ""; }).empty()) << "not maximised";
  // Closing the window ends the program normally.
  RunCommand({"/usr/bin/wmctrl", "-i", "-c", window_}, nullptr);
  EXPECT_EQ(host_->Wait(), 0);
}

}  // namespace
}  // namespace tovaki_test
