/*
 * Wraps one GLFW window: creates it, with an OpenGL context where the driver allows, paints a
 * centred picture on a plain background and runs the event loop. GLFW reports events through C
 * callbacks, which find their object through the window's user pointer and pass the news to the
 * stored std::function members. Run() sleeps between events, so painting happens only at its
 * start, on a refresh event or when a new picture is set. Only the atomic close flag is meant to
 * cross threads.
 */
#include "platform/host/window.h"

#include <algorithm>
#include <cstdlib>

#include <GLFW/glfw3.h>

namespace platform {
namespace {

// How long Run() sleeps when nothing happens; events and RequestClose() wake it earlier, so
// this only bounds the wait if a wake-up is ever lost.
constexpr double kIdleWaitSeconds = 0.5;

// GLFW stays initialised from the first window to the end of the process: terminating it
// unloads the OpenGL driver, which would be loaded again for the next window and leaves some of
// the driver's own allocations behind.
bool glfw_ready = false;

// The text is copied at once because GLFW's description lasts only until its next error. Reading
// also clears the error, so a second call in a row gives "unknown error".
std::string LastGlfwError() {
  const char* description = nullptr;
  glfwGetError(&description);
  return description != nullptr ? description : "unknown error";
}

// A variable that is set but empty counts as unset.
bool EnvironmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool DisplayAvailable() { return EnvironmentSet("DISPLAY") || EnvironmentSet("WAYLAND_DISPLAY"); }

Result<std::unique_ptr<Window>> Window::Create(WindowOptions options) {
  // A failed initialisation leaves the flag false, so the next Create tries again.
  if (!glfw_ready) {
    if (!glfwInit())
      return Fail(
          MakeError(ErrorKind::kUnavailable, "glfw: cannot initialise: {}", LastGlfwError()));
    glfw_ready = true;
  }
  // Hints outlive the window they were set for; without this reset, a GLFW_NO_API left by an
  // earlier fallback would deny the next window its context.
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_MAXIMIZED, options.state == WindowState::kMaximized);
  if (!options.class_name.empty()) {
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.class_name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.class_name.c_str());
  }
  GLFWwindow* handle =
      glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  // Recorded before the second attempt, which may yield a valid handle that has no context.
  bool has_context = handle != nullptr;
  if (handle == nullptr) {
    // Without a usable OpenGL driver the window can still exist; it is then left undrawn.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    handle =
        glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  }
  if (handle == nullptr) {
    return Fail(MakeError(ErrorKind::kIo, "glfw: cannot create the window: {}", LastGlfwError()));
  }
  // The unique_ptr owns the handle from here on, so a malformed icon, which makes TRY return
  // early, also destroys the window.
  std::unique_ptr<Window> window(new Window(handle, has_context));
  if (options.icon) TRY(window->SetIcon(*options.icon));
  return window;
}

// GLFW keeps this object's address, so a Window must never move; Create therefore hands it out by
// pointer. The lambdas capture nothing, as they must convert to plain C function pointers.
Window::Window(GLFWwindow* handle, bool has_context) : handle_(handle), has_context_(has_context) {
  glfwSetWindowUserPointer(handle_, this);
  glfwSetWindowSizeCallback(handle_, [](GLFWwindow* handle, int width, int height) {
    Window& window = From(handle);
    if (window.on_size_) window.on_size_(width, height);
  });
  glfwSetWindowMaximizeCallback(handle_, [](GLFWwindow* handle, int maximized) {
    Window& window = From(handle);
    if (window.on_maximize_) window.on_maximize_(maximized == GLFW_TRUE);
  });
  glfwSetWindowRefreshCallback(handle_, [](GLFWwindow* handle) { From(handle).Draw(); });
  glfwSetMouseButtonCallback(handle_, [](GLFWwindow* handle, int button, int action, int) {
    Window& window = From(handle);
    if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_RELEASE && window.on_click_) {
      window.on_click_();
    }
  });
  if (has_context_) {
    // The swap interval applies to the current context, so this has to come first.
    glfwMakeContextCurrent(handle_);
    glfwSwapInterval(0);  // drawing happens only on events, so there is nothing to pace
  }
}

Window::~Window() {
  glfwDestroyWindow(handle_);
  // Null unless SetClickCallback has made the cursor.
  if (hand_cursor_ != nullptr) glfwDestroyCursor(hand_cursor_);
}

Window& Window::From(GLFWwindow* handle) {
  return *static_cast<Window*>(glfwGetWindowUserPointer(handle));
}

void Window::SetTitle(const std::string& title) { glfwSetWindowTitle(handle_, title.c_str()); }

Result<void> Window::SetIcon(const Image& icon) {
  // Four bytes per pixel, so a 16x16 icon needs 1024. A negative side would wrap to a huge size_t,
  // hence the separate sign checks, and the error then reports 0 bytes needed.
  const size_t needed = static_cast<size_t>(icon.width) * icon.height * 4;
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != needed) {
    return Fail(MakeError(ErrorKind::kInvalidInput, "window: icon of {}x{} needs {} bytes, has {}",
                          icon.width, icon.height, icon.width > 0 && icon.height > 0 ? needed : 0,
                          icon.rgba.size()));
  }
  // GLFW copies the pixels before returning and never writes through the pointer.
  GLFWimage image{icon.width, icon.height, const_cast<unsigned char*>(icon.rgba.data())};
  glfwSetWindowIcon(handle_, 1, &image);
  return {};
}

void Window::SetSizeCallback(std::function<void(int, int)> on_size) {
  on_size_ = std::move(on_size);
}

void Window::SetMaximizeCallback(std::function<void(bool)> on_maximize) {
  on_maximize_ = std::move(on_maximize);
}

// An empty function turns clicks off and brings back the default pointer. The cursor is created
// once and reused by later calls.
void Window::SetClickCallback(std::function<void()> on_click) {
  on_click_ = std::move(on_click);
  if (hand_cursor_ == nullptr) hand_cursor_ = glfwCreateStandardCursor(GLFW_HAND_CURSOR);
  glfwSetCursor(handle_, on_click_ ? hand_cursor_ : nullptr);
}

Result<void> Window::SetPicture(const Image& picture) {
  const size_t row = static_cast<size_t>(picture.width) * 4;
  const size_t needed = row * picture.height;
  if (picture.width <= 0 || picture.height <= 0 || picture.rgba.size() != needed) {
    return Fail(MakeError(
        ErrorKind::kInvalidInput, "window: picture of {}x{} needs {} bytes, has {}", picture.width,
        picture.height, picture.width > 0 && picture.height > 0 ? needed : 0, picture.rgba.size()));
  }
  Image flipped = picture;
  // Reverses the row order: with a height of 3, row 0 goes to 2, row 1 stays and row 2 goes to 0.
  for (int y = 0; y < picture.height; ++y) {
    std::copy_n(picture.rgba.begin() + static_cast<ptrdiff_t>(row * y), row,
                flipped.rgba.begin() + static_cast<ptrdiff_t>(row * (picture.height - 1 - y)));
  }
  picture_ = std::move(flipped);
  // Painted now, since a new picture raises no refresh event by itself.
  Draw();
  return {};
}

void Window::Run() {
  Draw();
  while (!glfwWindowShouldClose(handle_)) {
    // Taking the request lets the next Run() start afresh.
    if (close_requested_.exchange(false)) break;
    glfwWaitEventsTimeout(kIdleWaitSeconds);
  }
}

void Window::RequestClose() {
  // The flag is set before the wake-up; the other way round, Run() could wake, find it still false
  // and sleep again.
  close_requested_.store(true);
  glfwPostEmptyEvent();
}

void Window::Draw() {
  if (!has_context_) return;
  glfwMakeContextCurrent(handle_);
  glClearColor(0.12f, 0.12f, 0.16f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  if (picture_) {
    int width = 0;
    int height = 0;
    // Framebuffer pixels, which can differ from the screen units of Size() on scaled displays.
    glfwGetFramebufferSize(handle_, &width, &height);
    const int shown_width = std::min(picture_->width, width);
    const int shown_height = std::min(picture_->height, height);
    // A minimised window can report a size of 0, which glOrtho does not accept.
    if (shown_width > 0 && shown_height > 0) {
      glViewport(0, 0, width, height);
      glMatrixMode(GL_PROJECTION);
      glLoadIdentity();
      // One unit becomes one pixel with the origin at the bottom left, so the raster position
      // below is in pixels.
      glOrtho(0, width, 0, height, -1, 1);
      glMatrixMode(GL_MODELVIEW);
      glLoadIdentity();
      // Centred; a window smaller than the picture shows its middle.
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      // Only a part of each row may be drawn, so OpenGL needs the full row length to find the next
      // one. A picture 800 wide in a framebuffer of 600 skips 100 pixels and starts at x 0; one
      // 400 wide skips none and starts at x 100.
      glPixelStorei(GL_UNPACK_ROW_LENGTH, picture_->width);
      glPixelStorei(GL_UNPACK_SKIP_PIXELS, (picture_->width - shown_width) / 2);
      glPixelStorei(GL_UNPACK_SKIP_ROWS, (picture_->height - shown_height) / 2);
      // Never negative, thanks to the clipping above: a raster position outside the view would
      // make glDrawPixels draw nothing.
      glRasterPos2i((width - shown_width) / 2, (height - shown_height) / 2);
      glDrawPixels(shown_width, shown_height, GL_RGBA, GL_UNSIGNED_BYTE, picture_->rgba.data());
    }
  }
  glfwSwapBuffers(handle_);
}

std::pair<int, int> Window::Size() const {
  int width = 0;
  int height = 0;
  glfwGetWindowSize(handle_, &width, &height);
  return {width, height};
}

bool Window::IsMaximized() const {
  return glfwGetWindowAttrib(handle_, GLFW_MAXIMIZED) == GLFW_TRUE;
}

void Window::Maximize() { glfwMaximizeWindow(handle_); }

// GLFW also brings back a minimised window with this call.
void Window::Restore() { glfwRestoreWindow(handle_); }

void Window::Resize(int width, int height) { glfwSetWindowSize(handle_, width, height); }

}  // namespace platform
