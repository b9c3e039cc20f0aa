// Headless Chromium for tests of the program's web pages, driven over its DevTools protocol
// through the pipe Chromium offers for it (--remote-debugging-pipe: commands in on descriptor 3,
// answers and events out on 4, each message a JSON text ended by a NUL byte). Every failure
// throws std::runtime_error with what was asked and what went wrong, which fails the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/image/pixels.h"
#include "tests/support/archive_tools.h"

namespace tovaki::testing {

// A point or a box in CSS pixels of the page's viewport.
struct Box {
  double x = 0, y = 0, width = 0, height = 0;
  int CentreX() const { return static_cast<int>(x + width / 2); }
  int CentreY() const { return static_cast<int>(y + height / 2); }
};

class Page;

// One Chromium process with a profile folder of its own under the temporary folder. It is the
// Chromium on PATH (TOVAKI_CHROMIUM names another). The destructor closes it, ends every process
// it started and removes the profile. Not thread-safe: one test thread drives it.
class Browser {
 public:
  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // A new tab with a viewport of `width` x `height` CSS pixels at one device pixel each.
  std::unique_ptr<Page> NewPage(int width, int height);

  // Sends `method` with `params` to the tab `session` (empty: to the browser) and returns its
  // result; events that arrive meanwhile are dropped.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params,
                      const std::string& session = "");

 private:
  void Send(const nlohmann::json& message);
  nlohmann::json Receive(std::chrono::steady_clock::time_point deadline);
  std::string LogTail() const;

  TempFolder profile_;
  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string pending_;
  int next_id_ = 1;
};

// One tab of a Browser.
class Page {
 public:
  Page(Browser& browser, std::string session) : browser_(browser), session_(std::move(session)) {}

  // Loads `url` and waits until the document has loaded.
  void Open(const std::string& url);
  // Loads the page again and waits until the new document has loaded.
  void Reload();
  // The value of the JavaScript `expression` (a promise is awaited); an exception it throws
  // fails with its description.
  nlohmann::json Evaluate(const std::string& expression);
  // Evaluates `expression` again and again until its value is truthy, and returns that value;
  // fails with the expression once `timeout` has passed. Survives navigations meanwhile.
  nlohmann::json WaitFor(const std::string& expression,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The box of the first element `selector` matches, once there is one that has a size.
  Box WaitForBox(const std::string& selector);
  // Scrolls the first element `selector` matches into view once it has a size and clicks its
  // centre with the mouse, as a person would (the click counts as a user gesture).
  void Click(const std::string& selector);
  // Presses and releases `key`, a key name as KeyboardEvent.key gives it ("ArrowRight", "End",
  // " ", "a"), sent to the focused element as a person's keyboard would.
  void Press(const std::string& key);
  // Types `text` into the focused element.
  void Type(const std::string& text);
  // Makes the page's `prefers-color-scheme` "light" or "dark".
  void SetColourScheme(const std::string& scheme);
  // What the viewport shows now, one pixel per CSS pixel.
  platform::Image Screenshot();

 private:
  Browser& browser_;
  std::string session_;
};

// The pixel at (x, y) of `image` as "rgb(r, g, b)", or "outside" for a point off the picture.
std::string PixelAt(const platform::Image& image, int x, int y);
// Whether the pixel at (x, y) is within `tolerance` of (r, g, b) on every channel.
bool PixelNear(const platform::Image& image, int x, int y, int r, int g, int b, int tolerance = 12);

}  // namespace tovaki::testing
