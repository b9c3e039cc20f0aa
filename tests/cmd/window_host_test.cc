// The program's window under a virtual display: its size and maximised state survive a restart.
// Runs where DISPLAY is set (ctest runs it inside scripts/with-xvfb.sh); skips elsewhere.
#include <signal.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "host_support.h"
#include "platform/image/png.h"
#include "tests/support/wait.h"

namespace tovaki_test {
namespace {

// Runs the program with its window on an X display, handles that window from outside with
// command-line tools, and checks the effect on the window, the stored settings or the opened
// addresses. Start launches the program, connects a client and finds the window's id, which the
// other helpers pass to the tools; Stop ends the run. The installation outlasts both, so a second
// Start in the same test sees the data folder of the first. Window and program react with a delay,
// so most results are polled for. Trim cuts trailing newlines and spaces, so that a tool's output
// can be compared or passed on as an argument.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class HostWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    // A skip in SetUp also keeps the test body from running.
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";
    environment_["DISPLAY"] = display;
    if (const char* cache = std::getenv("XDG_CACHE_HOME")) environment_["XDG_CACHE_HOME"] = cache;
  }

  // A failed ASSERT leaves only this function, so the tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE. Each call replaces the process, the client and the window id of the
  // previous run.
  void Start() {
    host_ = std::make_unique<HostProcess>(installation_, environment_);
    ASSERT_TRUE(host_->WaitUntilServing()) << host_->Stdout() << host_->Stderr();
    auto client = platform::EngineClient::Connect(installation_.socket().string());
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    // The window may appear later than the socket, so the search is repeated. The anchors keep out
    // windows whose titles merely contain the name.
    window_ = WaitFor([] {
      std::string out;
      RunCommand({"/usr/bin/xdotool", "search", "--name", "^tovaki$"}, &out);
      return Trim(out);
    });
    ASSERT_FALSE(window_.empty()) << "no window titled tovaki";
  }

  // Polls `probe` until it returns a non-empty text, which it returns; empty when it still
  // returns none after ten seconds.
  template <typename Probe>
  static std::string WaitFor(Probe probe) {
    // Declared outside the lambda so that the last probe's text survives the polling; after a
    // timeout that text is the empty one.
    std::string value;
    tovaki::testing::WaitUntil(
        [&] {
          value = probe();
          return !value.empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    return value;
  }

  // Tells whether the program comes to hold `expected` within WaitFor's time. A failed call puts
  // its error message in `text`, which does not match, so the polling goes on. `key` enters the
  // JSON unescaped and must be a plain name.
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
    // "Geometry: " is 10 characters, so what follows is the size, such as "600x900". Without that
    // label the tool's whole output is returned, and a failed comparison then shows it.
    return at == std::string::npos ? out : Trim(out.substr(at + 10));
  }

  bool Maximized() {
    std::string out;
    RunCommand({"/usr/bin/xprop", "-id", window_, "_NET_WM_STATE"}, &out);
    return out.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos;
  }

  void Stop() {
    // The client is dropped before its server ends. Status 0 means that the program handled
    // SIGTERM and ended normally; a death by the signal would give -15.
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
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Geometry(), "600x900");
  RunCommand({"/usr/bin/xdotool", "windowsize", window_, "700", "500"}, nullptr);
  // The new size has to be stored before Stop, since the next start can only restore what was
  // saved.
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
  // The window manager may apply the state after the window has appeared, so this is polled rather
  // than checked once.
  EXPECT_FALSE(WaitFor([&] { return Maximized() ? "yes" : ""; }).empty()) << "not maximised";
  // Closing the window ends the program normally.
  RunCommand({"/usr/bin/wmctrl", "-i", "-c", window_}, nullptr);
  // No signal is sent here: status 0 must come from the closed window alone.
  EXPECT_EQ(host_->Wait(), 0);
}

std::string ReadText(const std::filesystem::path& path) {
  // A file that does not exist yet reads as empty text, which makes WaitFor try again.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// With the interface on, the program opens its address in the browser once, and the window shows
// its picture, is of the class "tovaki" and opens the address again on a click.
TEST_F(HostWindowTest, ShowsItsPictureAndOpensTheInterfaceAgainOnAClick) {
  const std::filesystem::path root = installation_.bin().parent_path();
  const std::filesystem::path fake_bin = root / "fake-bin";
  const std::filesystem::path opened = root / "opened";
  std::filesystem::create_directories(fake_bin);
  // Stands in for the browser launcher: each call appends its first argument as a line, so the
  // file shows how often an address was opened and which.
  std::ofstream(fake_bin / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
  ::chmod((fake_bin / "xdg-open").c_str(), 0755);
  // The folder comes first in PATH, so its xdg-open is found before an installed one. This must be
  // set before Start, which passes the environment on.
  environment_["PATH"] = fake_bin.string() + ":" + std::getenv("PATH");
  installation_.SetSetting("interface_port", std::to_string(FreeTcpPort()));
  installation_.SetSetting("interface_open", "true");
  ASSERT_NO_FATAL_FAILURE(Start());

  std::smatch match;
  std::string err = host_->Stderr();
  ASSERT_TRUE(std::regex_search(err, match, std::regex("interface : (http://[^\n]+)\n"))) << err;
  const std::string address = match[1].str();
  // The text must be exactly one line, so an address opened twice by then would fail.
  EXPECT_EQ(WaitFor([&] { return ReadText(opened); }), address + "\n");

  std::string window_class;
  RunCommand({"/usr/bin/xprop", "-id", window_, "WM_CLASS"}, &window_class);
  EXPECT_EQ(Trim(window_class), "WM_CLASS(STRING) = \"tovaki\", \"tovaki\"");

  // The picture sits in the middle of the 600 x 900 window, pixel for pixel.
  auto picture = platform::DecodePngFile((installation_.bin() / "assets/window.png").string());
  ASSERT_TRUE(picture) << picture.error().message;
  // Integer division rounds down: a picture 255 wide gets 172 pixels on its left and 173 on its
  // right.
  const int left = (600 - picture->width) / 2;
  const int top = (900 - picture->height) / 2;
  const std::string shot = (root / "shot.png").string();
  // Each failure returns empty text, so WaitFor takes a new screenshot until the window has been
  // drawn.
  auto matches = [&]() -> std::string {
    if (RunCommand({"/usr/bin/import", "-window", window_, "png24:" + shot}, nullptr) != 0)
      return "";
    auto seen = platform::DecodePngFile(shot);
    // The size is checked before the pixels because the offsets below are computed for a window of
    // 600 x 900.
    if (!seen || seen->width != 600 || seen->height != 900) return "";
    // Every 7th row and every 11th column are compared, about one pixel in 77.
    for (int y = 0; y < picture->height; y += 7) {
      for (int x = 0; x < picture->width; x += 11) {
        // Pixels are stored row by row with four bytes each: at width 256, the pixel x = 11, y = 7
        // starts at (7 * 256 + 11) * 4 = 7212.
        const uint8_t* want = &picture->rgba[(size_t(y) * picture->width + x) * 4];
        const uint8_t* got = &seen->rgba[(size_t(y + top) * seen->width + x + left) * 4];
        for (int c = 0; c < 3; ++c) {
          // Each colour may differ by 2: against 100, a 102 passes and a 103 does not. Alpha is
          // not compared.
          if (std::abs(int(want[c]) - int(got[c])) > 2) return "";
        }
      }
    }
    return "yes";
  };
  EXPECT_EQ(WaitFor(matches), "yes") << "the window does not show its picture";

  // The position is relative to the window, and 300, 450 is the middle of 600 x 900, so the click
  // lands on the picture.
  RunCommand({"/usr/bin/xdotool", "mousemove", "--window", window_, "300", "450", "click", "1"},
             nullptr);
  // The file already holds the first line, so the probe returns text only once both lines are
  // there; otherwise the polling would end at once.
  EXPECT_EQ(WaitFor([&] {
              std::string text = ReadText(opened);
              return text == address + "\n" + address + "\n" ? text : "";
            }),
            address + "\n" + address + "\n");
  Stop();
}

}  // namespace
}  // namespace tovaki_test
