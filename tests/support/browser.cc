/*
 * Starts a headless Chromium and drives it with JSON messages over a pair of pipes. A Page turns
 * each action into protocol commands for its own session and hands them to Browser::Call, which
 * sends one message and reads until the answer with the same id comes back. Pages keep a reference
 * to their Browser, so the Browser has to outlive them. Opening, reloading and clicking all rest
 * on WaitFor, which evaluates an expression in the page until it holds. The pixel functions at the
 * end read colours out of a decoded screenshot.
 */
#include "tests/support/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/image/png.h"
#include "platform/net/crypto.h"
#include "tests/support/wait.h"

extern char** environ;

namespace tovaki::testing {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The limit for one answer, counted from when its command has been written.
constexpr auto kCallTimeout = std::chrono::seconds(60);

// WaitFor catches this exception type to try again while a page is being replaced, so failures
// that may pass have to be thrown as it.
[[noreturn]] void Throw(const std::string& what) { throw std::runtime_error(what); }

std::string FindChromium() {
  // The chosen path is taken without a check, so a wrong one shows up only when the process is
  // started. An empty value counts as unset.
  if (const char* chosen = std::getenv("TOVAKI_CHROMIUM"); chosen && *chosen) return chosen;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty entry would otherwise give the candidate "/chromium" in the root folder.
    if (folder.empty()) continue;
    std::string candidate = folder + "/chromium";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  Throw("chromium is not on PATH: scripts/install-deps.sh --test installs it");
}

// A descriptor above the standard ones and the two the child expects, closed on exec.
int Lift(int fd) {
  // Returns the lowest free descriptor from 10 up. The child's copies go to 3 and 4, and a pipe
  // end already sitting on one of those numbers would be overwritten by the first copy before the
  // second could use it.
  int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (lifted < 0) Throw(std::string("fcntl: ") + std::strerror(errno));
  // The first descriptor lacks close-on-exec. Left open, it would be inherited by the browser and
  // could keep a pipe from ever reporting its end.
  close(fd);
  return lifted;
}

}  // namespace

Browser::Browser() {
  std::string chromium = FindChromium();
  std::string log = profile_.Join("chromium.log");
  std::vector<std::string> args = {
      chromium,
      "--headless=new",
      "--remote-debugging-pipe",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-crash-reporter",
      "--hide-scrollbars",
      "--mute-audio",
      "--user-data-dir=" + profile_.Join("profile"),
  };
  // Chromium's sandbox refuses to run as root, and only there is it given up.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");

  // In each pair, index 0 is the reading end and index 1 the writing end.
  int to_browser[2], from_browser[2];
  if (pipe(to_browser) != 0 || pipe(from_browser) != 0) Throw("pipe failed");
  for (int* fd : {&to_browser[0], &to_browser[1], &from_browser[0], &from_browser[1]}) {
    *fd = Lift(*fd);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these out in the order they are added, so descriptor 1 must be opened before
  // 2 is made a copy of it. Copying to 3 and 4 also leaves close-on-exec behind, so those two
  // survive the exec while the lifted ones close.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, to_browser[0], 3);
  posix_spawn_file_actions_adddup2(&actions, from_browser[1], 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that its helper processes end with it.
  posix_spawnattr_setpgroup(&attributes, 0);
  // The group number set above counts only with this flag. Group 0 means a new group whose id is
  // the child's own pid, which is what lets the destructor signal the whole group with -pid_.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

  // Its caches and settings stay in the profile folder, whatever the user's home holds.
  std::vector<std::string> environment;
  // The two inherited entries are left out because a name that appears twice would make it unclear
  // which value applies.
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("XDG_CONFIG_HOME=") || text.starts_with("XDG_CACHE_HOME=")) continue;
    environment.emplace_back(text);
  }
  environment.push_back("XDG_CONFIG_HOME=" + profile_.Join("config"));
  environment.push_back("XDG_CACHE_HOME=" + profile_.Join("cache"));

  // These arrays point into the strings of `args` and `environment`, so neither may change until
  // posix_spawn has returned.
  std::vector<char*> argv, envp;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int spawned =
      posix_spawn(&pid_, chromium.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent gives up the child's ends. If it kept the writing end of the answers, Receive would
  // never see end of file after the browser died.
  close(to_browser[0]);
  close(from_browser[1]);
  to_browser_ = to_browser[1];
  from_browser_ = from_browser[0];
  // posix_spawn returns the error number instead of setting errno. The destructor does not run
  // when a constructor throws, so the pipes are closed here.
  if (spawned != 0) {
    pid_ = -1;
    close(to_browser_);
    close(from_browser_);
    Throw("cannot start " + chromium + ": " + std::strerror(spawned));
  }
  // The first answer shows that the browser is up and that both pipes work. A browser that dies
  // while starting is reported here, with its log.
  Call("Browser.getVersion", json::object());
}

Browser::~Browser() {
  // The browser is asked to close first and killed only if it has not ended within ten seconds.
  // `profile_` is destroyed after this body, so the folder is removed once the process has been
  // dealt with.
  if (pid_ > 0) {
    try {
      // No answer is awaited, since the pipe may close before one comes. An exception that left
      // the destructor would end the test program, so a failed send is dropped.
      Send({{"id", next_id_++}, {"method", "Browser.close"}});
    } catch (const std::exception&) {
    }
    if (!WaitForExit(pid_, std::chrono::seconds(10))) {
      kill(-pid_, SIGKILL);
      WaitForExit(pid_, std::chrono::seconds(10));
    }
    // Helpers that outlived the browser itself.
    kill(-pid_, SIGKILL);
  }
  if (to_browser_ >= 0) close(to_browser_);
  if (from_browser_ >= 0) close(from_browser_);
}

void Browser::Send(const json& message) {
  std::string text = message.dump();
  // The JSON writer escapes control characters inside strings, so a NUL can appear only here, as
  // the end mark.
  text.push_back('\0');
  size_t written = 0;
  while (written < text.size()) {
    // A pipe may take just part of a long message, so the loop goes on from what has been written.
    ssize_t n = write(to_browser_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Throw("the browser's pipe is closed" + LogTail());
    written += static_cast<size_t>(n);
  }
}

json Browser::Receive(Clock::time_point deadline) {
  while (true) {
    // One read may bring half a message or several. With "A", NUL, "B" buffered, "A" is returned
    // and "B" stays in `pending_` for the next call. Buffered messages are handed out before the
    // deadline is looked at.
    if (size_t end = pending_.find('\0'); end != std::string::npos) {
      json message = json::parse(pending_.substr(0, end));
      pending_.erase(0, end + 1);
      return message;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) Throw("the browser did not answer in time" + LogTail());
    pollfd ready = {from_browser_, POLLIN, 0};
    int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    // A poll that ran out of time goes round once more, and the deadline check above then throws.
    if (polled <= 0) continue;
    char buffer[65536];
    ssize_t n = read(from_browser_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Throw("the browser closed its pipe" + LogTail());
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

json Browser::Call(const std::string& method, const json& params, const std::string& session) {
  int id = next_id_++;
  json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  Send(message);
  // One deadline covers every message read below, so a steady stream of events cannot prolong the
  // wait.
  auto deadline = Clock::now() + kCallTimeout;
  while (true) {
    json answer = Receive(deadline);
    if (!answer.contains("id") || answer["id"] != id) continue;  // an event, or another answer
    // This is a refusal of the command itself. A JavaScript exception arrives as an ordinary
    // result, and Evaluate looks for it there.
    if (answer.contains("error")) Throw(method + ": " + answer["error"].dump());
    return answer.value("result", json::object());
  }
}

std::string Browser::LogTail() const {
  std::ifstream in(profile_.Join("chromium.log"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the last 2000 bytes are kept, as the reason for a failure tends to stand at the end.
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text.empty() ? "" : "; chromium said:\n" + text;
}

std::unique_ptr<Page> Browser::NewPage(int width, int height) {
  json target = Call("Target.createTarget", {{"url", "about:blank"}});
  // With `flatten`, messages for the tab travel over the same pipe and are told apart by the
  // sessionId that Call adds.
  json attached =
      Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
  std::string session = attached["sessionId"];
  Call("Page.enable", json::object(), session);
  Call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}},
       session);
  return std::make_unique<Page>(*this, session);
}

void Page::Open(const std::string& url) {
  json navigated = browser_.Call("Page.navigate", {{"url", url}}, session_);
  if (navigated.contains("errorText")) Throw("cannot open " + url + ": " + navigated.dump());
  // A new tab's blank document is already complete, so the ready state alone would hold before the
  // new page had arrived.
  WaitFor("document.readyState === 'complete' && location.href !== 'about:blank'");
}

void Page::Reload() {
  // The mark lives on the old document's window and vanishes with it. Without it, the wait below
  // could be satisfied by the old document, which is complete too.
  Evaluate("window.replacedByReload = true");
  browser_.Call("Page.reload", json::object(), session_);
  WaitFor("!window.replacedByReload && document.readyState === 'complete'");
}

json Page::Evaluate(const std::string& expression) {
  json result = browser_.Call(
      "Runtime.evaluate",
      {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session_);
  if (result.contains("exceptionDetails")) {
    const json& details = result["exceptionDetails"];
    std::string text = details.value("text", "");
    if (details.contains("exception")) text += " " + details["exception"].value("description", "");
    Throw("evaluating " + expression + ": " + text);
  }
  // An expression whose value is undefined has no "value" member and comes back as null.
  return result["result"].value("value", json());
}

// The expression is placed inside parentheses, so it must be a single expression and not a
// statement. While it throws in the page it counts as not yet true, and a falsy value such as 0 or
// "" ends the round as null.
json Page::WaitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  // Each round waits in the page itself, a frame at a time, for at most a second, so that a
  // navigation that replaces the page costs one round.
  std::string round =
      "new Promise((resolve) => { const until = Date.now() + 1000; const check = () => { let "
      "value = null; try { value = (" +
      expression +
      "); } catch (e) {} if (value || Date.now() > until) resolve(value || null); else "
      "setTimeout(check, 15); }; check(); })";
  std::string last_error;
  json value;
  const bool truthy = WaitUntil(
      [&] {
        try {
          value = Evaluate(round);
          return !value.is_null() && value != false && value != 0 && value != "";
        } catch (const std::runtime_error& error) {
          // Kept for the timeout message. A later round that runs without an error does not clear
          // it.
          last_error = error.what();  // the page was being replaced
          return false;
        }
      },
      timeout, std::chrono::milliseconds(20));
  if (truthy) return value;
  Throw("timed out waiting for " + expression +
        (last_error.empty() ? "" : " (" + last_error + ")"));
}

Box Page::WaitForBox(const std::string& selector) {
  // Dumping the selector as JSON gives a quoted JavaScript string, so quotes inside it survive:
  // a[href="x"] becomes "a[href=\"x\"]".
  json box = WaitFor("(() => { const e = document.querySelector(" + json(selector).dump() +
                     "); if (!e) return null; const r = e.getBoundingClientRect(); return "
                     "r.width > 0 && r.height > 0 ? [r.left, r.top, r.width, r.height] : null; "
                     "})()");
  return {box[0], box[1], box[2], box[3]};
}

void Page::Click(const std::string& selector) {
  WaitForBox(selector);
  Evaluate("document.querySelector(" + json(selector).dump() +
           ").scrollIntoView({block: 'center', inline: 'center'})");
  // Scrolling has moved the element, and mouse events take viewport coordinates, so the box is
  // measured again. A box at left 100 with width 50 is clicked at x = 125.
  Box box = WaitForBox(selector);
  json at = {{"x", box.x + box.width / 2}, {"y", box.y + box.height / 2}};
  // The pointer is moved there first, so the page sees the hover before the press.
  browser_.Call("Input.dispatchMouseEvent",
                {{"type", "mouseMoved"}, {"x", at["x"]}, {"y", at["y"]}}, session_);
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    browser_.Call("Input.dispatchMouseEvent",
                  {{"type", type},
                   {"x", at["x"]},
                   {"y", at["y"]},
                   {"button", "left"},
                   {"buttons", 1},
                   {"clickCount", 1}},
                  session_);
  }
}

void Page::Press(const std::string& key) {
  // The code and key code of the keys the tests press; printable keys need their text too.
  struct Known {
    const char* key;
    const char* code;
    int key_code;
  };
  static constexpr Known kKnown[] = {
      {"ArrowRight", "ArrowRight", 39},
      {"ArrowLeft", "ArrowLeft", 37},
      {"ArrowDown", "ArrowDown", 40},
      {"ArrowUp", "ArrowUp", 38},
      {"PageDown", "PageDown", 34},
      {"PageUp", "PageUp", 33},
      {"Home", "Home", 36},
      {"End", "End", 35},
      {"Escape", "Escape", 27},
      {"Enter", "Enter", 13},
      {"Tab", "Tab", 9},
      {" ", "Space", 32},
  };
  json down = {{"type", "keyDown"}, {"key", key}};
  bool known = false;
  for (const auto& entry : kKnown) {
    if (key != entry.key) continue;
    down["code"] = entry.code;
    down["windowsVirtualKeyCode"] = entry.key_code;
    known = true;
  }
  // Keys missing from the table are taken as printable and sent as their own text. A key that
  // enters no text therefore has to be listed, or its name would be typed.
  if (!known || key == " " || key == "Enter") {
    down["text"] = key == "Enter" ? "\r" : key;
  }
  browser_.Call("Input.dispatchKeyEvent", down, session_);
  // The release repeats the press without the text, which was entered on the way down.
  json up = down;
  up["type"] = "keyUp";
  up.erase("text");
  browser_.Call("Input.dispatchKeyEvent", up, session_);
}

void Page::Type(const std::string& text) {
  // The text is inserted whole, without key events, so key handlers of the page do not see it;
  // Press is the way to reach those.
  browser_.Call("Input.insertText", {{"text", text}}, session_);
}

void Page::SetColourScheme(const std::string& scheme) {
  browser_.Call(
      "Emulation.setEmulatedMedia",
      {{"features", json::array({{{"name", "prefers-color-scheme"}, {"value", scheme}}})}},
      session_);
}

platform::Image Page::Screenshot() {
  json shot = browser_.Call("Page.captureScreenshot", {{"format", "png"}}, session_);
  auto bytes = platform::crypto::Base64Decode(shot["data"].get<std::string>());
  if (!bytes) Throw("the screenshot is no Base64: " + bytes.error().message);
  auto image = platform::DecodePng(*bytes);
  if (!image) Throw("the screenshot is no PNG: " + image.error().message);
  return std::move(*image);
}

std::string PixelAt(const platform::Image& image, int x, int y) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return "outside";
  // Four bytes a pixel, row by row: in a picture 100 wide, (3, 2) starts at (2 * 100 + 3) * 4 =
  // 812. The cast widens the product before it can overflow an int. Alpha is not reported.
  const uint8_t* p = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
  return "rgb(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) +
         ")";
}

bool PixelNear(const platform::Image& image, int x, int y, int r, int g, int b, int tolerance) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return false;
  const uint8_t* p = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
  // Each channel is compared on its own and the limit is included: with tolerance 12, 240 matches
  // 252 but not 253.
  return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance &&
         std::abs(p[2] - b) <= tolerance;
}

}  // namespace tovaki::testing
