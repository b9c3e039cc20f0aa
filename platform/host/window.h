// The desktop window: one top-level window with an OpenGL surface and the main-thread event loop.
//
// Every member except RequestClose must be called on the thread that created the window, which
// must be the process's main thread (the windowing system's rule, not ours).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/result.h"
#include "platform/image/pixels.h"

struct GLFWwindow;
struct GLFWcursor;

namespace platform {

// True when the environment names a display to open windows on (DISPLAY or WAYLAND_DISPLAY set
// and not empty). Thread-safe.
bool DisplayAvailable();

enum class WindowState { kNormal, kMaximized };

struct WindowOptions {
  int width = 600;
  int height = 900;
  WindowState state = WindowState::kNormal;
  std::string title{};
  std::optional<Image> icon{};
  // The X window class and instance names (the desktop matches launchers by them); empty leaves
  // GLFW's, which takes the first title.
  std::string class_name{};
};

class Window {
 public:
  // Opens a visible window with the options. Fails with "glfw: cannot initialise: <reason>"
  // (kUnavailable) when there is no usable display, "glfw: cannot create the window: <reason>"
  // (kIo) when the window cannot be made, or the error of SetIcon for a malformed icon. Main
  // thread only.
  static Result<std::unique_ptr<Window>> Create(WindowOptions options);

  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void SetTitle(const std::string& title);

  // Replaces the window's icon (the windowing system keeps its own copy). Fails with
  // "window: icon of <w>x<h> needs <n> bytes, has <m>" when the pixels do not match the size.
  Result<void> SetIcon(const Image& icon);

  // `on_size` receives the new width and height in screen units whenever the window's size
  // changes, maximising included; `on_maximize` receives true when the window is maximised and
  // false when it is restored. Both run on the main thread from inside Run(), so they should
  // return quickly. Setting a callback replaces the previous one.
  void SetSizeCallback(std::function<void(int width, int height)> on_size);
  void SetMaximizeCallback(std::function<void(bool maximized)> on_maximize);
  // `on_click` runs, on the main thread from inside Run(), when the left mouse button is released
  // over the window; the pointer then shows a hand. Setting it replaces the previous one.
  void SetClickCallback(std::function<void()> on_click);

  // Shows `picture` centred on the window's background (cut where the window is smaller), from
  // the next drawing on. A window without an OpenGL context shows nothing. Fails as SetIcon does
  // for pixels that do not match the size.
  Result<void> SetPicture(const Image& picture);

  // Handles window events until the user closes the window or a close is requested, then
  // returns; the window stays open until it is destroyed. Each request ends one Run(): one made
  // before Run() starts makes it return at once. After the user closed the window, Run()
  // returns at once. Main thread only.
  void Run();

  // Makes the running Run() return soon, or the next one return at once. Safe from any thread
  // while the Window exists.
  void RequestClose();

  // The window's current size in screen units.
  std::pair<int, int> Size() const;
  bool IsMaximized() const;

  // Ask the window manager to maximise, restore or resize the window. The change happens
  // asynchronously: the callbacks report it once Run() handles the resulting events.
  void Maximize();
  void Restore();
  void Resize(int width, int height);

 private:
  explicit Window(GLFWwindow* handle, bool has_context);
  static Window& From(GLFWwindow* handle);
  void Draw();

  GLFWwindow* handle_;
  bool has_context_;
  std::atomic<bool> close_requested_{false};
  std::function<void(int, int)> on_size_;
  std::function<void(bool)> on_maximize_;
  std::function<void()> on_click_;
  // The picture's rows bottom first, as OpenGL reads pixels.
  std::optional<Image> picture_;
  GLFWcursor* hand_cursor_ = nullptr;
};

}  // namespace platform
