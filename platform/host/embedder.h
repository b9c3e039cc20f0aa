// A small stand-in for the desktop embedder of the interface's engine.
//
// It opens the window (or runs headless without a display), registers the plugins' channels and
// serves them to client processes over the engine transport (platform/engine_transport.h):
// method channels and event channels with the standard method codec, each call on a thread of its
// own (threads are reused once idle).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/host/engine_transport.h"
#include "platform/host/event_sink.h"
#include "platform/host/standard_codec.h"
#include "platform/image/pixels.h"

namespace platform {

class Window;

// Answers one method call. Exactly one of the three replies is sent; later ones are ignored, and
// a call left unanswered when its handler returns gets the empty reply. Thread-safe.
class MethodResult {
 public:
  MethodResult(std::shared_ptr<Connection> connection, uint32_t id)
      : connection_(std::move(connection)), id_(id) {}
  ~MethodResult();
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  // Replies with a success envelope holding `result`.
  void Success(const Value& result);
  // Replies with an error envelope: `code`, `message` (null when absent) and `details`.
  void Error(std::string_view code, std::optional<std::string_view> message,
             const Value& details = Value());
  // Replies with the empty reply, which tells the caller that no handler knows the method.
  void NotImplemented();

 private:
  void Send(std::span<const uint8_t> payload);
  std::shared_ptr<Connection> connection_;
  uint32_t id_;
  std::once_flag replied_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, MethodResult& result)>;

// The two stream operations of an event channel; each answered with a success holding null.
struct StreamHandler {
  std::function<void(const Value& arguments, std::shared_ptr<EventSink> sink)> on_listen;
  std::function<void(const Value& arguments)> on_cancel;
};

// The channels plugins register. Registration happens while plugins initialise, before anything
// is served; handlers then run on the calls' own threads.
class Messenger {
 public:
  // Registers the handler of `channel`'s method calls (or of its stream operations), replacing
  // an earlier one for the same channel. Not thread-safe: registration only.
  void SetMethodCallHandler(std::string channel, MethodCallHandler handler);
  void SetStreamHandler(std::string channel, StreamHandler handler);
  // Told when a client connection ends (for example to forget its event sink).
  void AddConnectionClosedObserver(std::function<void(ConnectionId)> observer);

  // Serves one incoming message: decodes the method call and runs its channel's handler.
  // Returns kCloseConnection when the payload is not a method call.
  Disposition Handle(Connection& connection, Frame message);
  // Tells every connection-closed observer, in the order they were added, that `id` ended.
  void ConnectionClosed(ConnectionId id);

 private:
  std::map<std::string, MethodCallHandler, std::less<>> method_handlers_;
  std::map<std::string, StreamHandler, std::less<>> stream_handlers_;
  std::vector<std::function<void(ConnectionId)>> closed_observers_;
};

// A plugin as the embedder sees it.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // Registers the plugin's channels.
  virtual void InitPlugin(Messenger& messenger) = 0;
  // Installs window callbacks; not called when running headless.
  virtual void InitPluginGLFW(Window& window) { (void)window; }
};

enum class StartState { kNormal, kMaximized };

struct EmbedderOptions {
  int width = 600;
  int height = 900;
  StartState start_state = StartState::kNormal;
  std::vector<std::unique_ptr<Plugin>> plugins;
  // Handed to the engine; the first element stands for the program name.
  std::vector<std::string> engine_arguments;
  std::function<Result<std::vector<Image>>()> icon_provider;
  // The picture the window shows, asked for once the window is open (a failure is written to
  // standard error and the window stays plain), and what a click on the window does.
  std::function<Result<Image>()> picture_provider;
  std::function<void()> on_click;
  // The window's title, and its X class and instance names.
  std::string product_name = "tovaki";
  // The engine transport's socket.
  std::string socket_path;
};

// The message of the error reply to a call refused because too many calls run and wait at once
// (platform::CallLimits).
inline constexpr std::string_view kTooManyCalls = "too many calls at once";

// Runs the embedder on the calling (main) thread: gets the icons (failure: "getting images from
// icon provider: " and the cause), opens the window titled "Loading.." and then the product name,
// of the product name's X class, with the picture and the click of the options, when a display
// is there (headless otherwise), initialises every plugin in order, serves the
// socket and runs until the window is closed or, headless, until SIGINT or SIGTERM. The caller
// must have blocked SIGINT and SIGTERM in every thread (BlockStopSignals) before starting any.
Result<void> RunEmbedder(EmbedderOptions options);

// Blocks SIGINT and SIGTERM for the calling thread and the threads it starts later, so that
// RunEmbedder receives them. Call first thing in main.
void BlockStopSignals();

}  // namespace platform
