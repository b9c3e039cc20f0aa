#include "platform/host/window.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

using ::testing::Pair;
using ::testing::StartsWith;

// Window-manager effects arrive asynchronously; this bounds the wait for each of them so that a
// broken window fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(10);

// What the window reported through its callbacks, shared with a watcher thread.
struct Reports {
  std::vector<std::pair<int, int>> sizes;
  std::vector<bool> maximized;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DisplayAvailable()) GTEST_SKIP() << "no display; run through scripts/with-xvfb.sh";
  }

  std::unique_ptr<Window> Open(WindowOptions options) {
    Result<std::unique_ptr<Window>> window = Window::Create(std::move(options));
    if (!window.has_value()) {
      ADD_FAILURE() << window.error().message;
      return nullptr;
    }
    (*window)->SetSizeCallback([this](int width, int height) {
      std::lock_guard lock(mutex_);
      reports_.sizes.emplace_back(width, height);
      changed_.notify_all();
    });
    (*window)->SetMaximizeCallback([this](bool maximized) {
      std::lock_guard lock(mutex_);
      reports_.maximized.push_back(maximized);
      changed_.notify_all();
    });
    return std::move(*window);
  }

  // Runs the event loop on this (main) thread while a watcher thread waits until `done` holds
  // for the reports, or kPatience passes, and then ends the loop with RequestClose. Returns
  // whether `done` came to hold.
  bool RunUntil(Window& window, std::function<bool(const Reports&)> done) {
    bool satisfied = false;
    std::thread watcher([&] {
      std::unique_lock lock(mutex_);
      satisfied = changed_.wait_for(lock, kPatience, [&] { return done(reports_); });
      lock.unlock();
      window.RequestClose();
    });
    window.Run();
    watcher.join();
    return satisfied;
  }

  Reports Snapshot() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Reports reports_;
};

Image Checkerboard(int size) {
  Image image{size, size, {}};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const uint8_t shade = (x + y) % 2 ? 255 : 0;
      image.rgba.insert(image.rgba.end(), {shade, shade, 128, 255});
    }
  }
  return image;
}

TEST_F(WindowTest, OpensAtTheRequestedSizeWithTitleAndIcon) {
  std::unique_ptr<Window> window = Open({.width = 640,
                                         .height = 480,
                                         .state = WindowState::kNormal,
                                         .title = "Loading..",
                                         .icon = Checkerboard(16)});
  ASSERT_NE(window, nullptr);
  EXPECT_THAT(window->Size(), Pair(640, 480));
  EXPECT_FALSE(window->IsMaximized());
  window->SetTitle("tovaki");
  EXPECT_TRUE(window->SetIcon(Checkerboard(32)).has_value());
}

TEST_F(WindowTest, ResizeIsReportedToTheSizeCallback) {
  std::unique_ptr<Window> window = Open({.width = 320, .height = 240});
  ASSERT_NE(window, nullptr);
  window->Resize(500, 400);
  EXPECT_TRUE(RunUntil(*window, [](const Reports& reports) {
    return !reports.sizes.empty() && reports.sizes.back() == std::pair(500, 400);
  }));
  EXPECT_THAT(window->Size(), Pair(500, 400));
}

TEST_F(WindowTest, MaximizeAndRestoreAreReportedToTheMaximizeCallback) {
  std::unique_ptr<Window> window = Open({.width = 400, .height = 300});
  ASSERT_NE(window, nullptr);

  // The window manager changes the state and the size in two steps, in either order.
  window->Maximize();
  EXPECT_TRUE(RunUntil(*window, [](const Reports& reports) {
    return !reports.maximized.empty() && reports.maximized.back() && !reports.sizes.empty() &&
           reports.sizes.back().first > 400 && reports.sizes.back().second > 300;
  }));
  EXPECT_TRUE(window->IsMaximized());
  const auto [width, height] = window->Size();
  EXPECT_GT(width, 400);
  EXPECT_GT(height, 300);

  window->Restore();
  EXPECT_TRUE(RunUntil(*window, [](const Reports& reports) {
    return !reports.maximized.empty() && !reports.maximized.back() && !reports.sizes.empty() &&
           reports.sizes.back() == std::pair(400, 300);
  }));
  EXPECT_FALSE(window->IsMaximized());
  EXPECT_THAT(window->Size(), Pair(400, 300));
  EXPECT_THAT(Snapshot().maximized, ::testing::ElementsAre(true, false));
}

TEST_F(WindowTest, StartsMaximizedWhenAsked) {
  std::unique_ptr<Window> window =
      Open({.width = 400, .height = 300, .state = WindowState::kMaximized});
  ASSERT_NE(window, nullptr);
  // The window manager enlarges the window once it maps it.
  EXPECT_TRUE(RunUntil(*window, [](const Reports& reports) {
    return !reports.sizes.empty() && reports.sizes.back().first > 400 &&
           reports.sizes.back().second > 300;
  }));
  EXPECT_TRUE(window->IsMaximized());
}

TEST_F(WindowTest, RequestCloseEndsRunFromAnyThreadOnePerRun) {
  std::unique_ptr<Window> window = Open({.width = 200, .height = 200});
  ASSERT_NE(window, nullptr);

  // Made before Run(): that Run returns at once, and the request is used up.
  window->RequestClose();
  window->Run();

  // Made from another thread while Run() waits for events: the resize report proves the loop
  // is running when the watcher asks it to stop.
  window->Resize(250, 250);
  EXPECT_TRUE(RunUntil(*window, [](const Reports& reports) { return !reports.sizes.empty(); }));
}

TEST_F(WindowTest, MalformedIconIsRefused) {
  Image icon = Checkerboard(2);
  icon.rgba.resize(3);
  Result<std::unique_ptr<Window>> window =
      Window::Create({.width = 200, .height = 200, .icon = icon});
  ASSERT_FALSE(window.has_value());
  EXPECT_EQ(window.error().message, "window: icon of 2x2 needs 16 bytes, has 3");
}

TEST_F(WindowTest, ImpossibleSizeFailsCreation) {
  Result<std::unique_ptr<Window>> window = Window::Create({.width = 0, .height = 200});
  ASSERT_FALSE(window.has_value());
  EXPECT_THAT(window.error().message, StartsWith("glfw: cannot create the window: "));
}

// The windowing library stays initialised once a window was opened, so the check runs in a
// freshly started copy of this program ("threadsafe" death tests re-execute it) whose
// environment lacks the display variables.
TEST(WindowCreateDeathTest, FailsWithoutADisplay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        if (DisplayAvailable()) std::_Exit(2);
        Result<std::unique_ptr<Window>> window = Window::Create({.width = 200, .height = 200});
        if (window.has_value()) std::_Exit(3);
        std::fprintf(stderr, "%s\n", window.error().message.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^glfw: cannot initialise: .*DISPLAY");
}

}  // namespace
}  // namespace platform
