#include "platform/host/embedder.h"

#include <signal.h>

#include <cstdio>
#include <thread>

#include "platform/host/window.h"

namespace platform {

// A handler that returned without answering gets the empty reply sent here; after an earlier reply
// this does nothing.
MethodResult::~MethodResult() { NotImplemented(); }

// Only the first reply goes out; later ones are dropped silently, as is a failure to send.
void MethodResult::Send(std::span<const uint8_t> payload) {
  std::call_once(replied_, [&] { (void)connection_->Reply(id_, payload); });
}

void MethodResult::Success(const Value& result) { Send(EncodeSuccessEnvelope(result)); }

void MethodResult::Error(std::string_view code, std::optional<std::string_view> message,
                         const Value& details) {
  Send(EncodeErrorEnvelope(code, message, details));
}

void MethodResult::NotImplemented() { Send({}); }

// A second handler for the same channel replaces the first. Handle reads these maps without a
// lock, so registration belongs in InitPlugin, which runs before the server starts.
void Messenger::SetMethodCallHandler(std::string channel, MethodCallHandler handler) {
  method_handlers_[std::move(channel)] = std::move(handler);
}

void Messenger::SetStreamHandler(std::string channel, StreamHandler handler) {
  stream_handlers_[std::move(channel)] = std::move(handler);
}

void Messenger::AddConnectionClosedObserver(std::function<void(ConnectionId)> observer) {
  closed_observers_.push_back(std::move(observer));
}

void Messenger::ConnectionClosed(ConnectionId id) {
  for (const auto& observer : closed_observers_) observer(id);
}

Disposition Messenger::Handle(Connection& connection, Frame message) {
  auto call = DecodeMethodCall(message.payload);
  if (!call) return Disposition::kCloseConnection;
  // Lives until Handle returns, and its destructor answers if nothing else did. Holding the
  // connection by shared pointer keeps it alive for that reply.
  MethodResult result(connection.shared_from_this(), message.id);
  // A channel registered in both maps is served by its method handler alone.
  if (auto found = method_handlers_.find(message.channel); found != method_handlers_.end()) {
    found->second(*call, result);
    return Disposition::kKeepConnection;
  }
  if (auto found = stream_handlers_.find(message.channel); found != stream_handlers_.end()) {
    const StreamHandler& handler = found->second;
    if (call->method == "listen") {
      if (handler.on_listen) {
        // The sink shares ownership of the connection, so a plugin may keep it after this call. A
        // handler without on_listen still gets a success reply.
        handler.on_listen(call->arguments, std::make_shared<EventSink>(
                                               connection.shared_from_this(), message.channel));
      }
      result.Success(Value());
    } else if (call->method == "cancel") {
      if (handler.on_cancel) handler.on_cancel(call->arguments);
      result.Success(Value());
    }
  }
  return Disposition::kKeepConnection;  // unanswered calls get the empty reply
}

// Call this before any thread is started: threads inherit the mask, and one that left these
// signals unblocked would let their default action end the process.
void BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

namespace {

int WaitForStopSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  int received = 0;
  // sigwait takes a blocked signal that is already pending, so one that arrived before this point
  // is not lost.
  sigwait(&signals, &received);
  return received;
}

}  // namespace

Result<void> RunEmbedder(EmbedderOptions options) {
  std::vector<Image> icons;
  if (options.icon_provider) {
    auto provided = options.icon_provider();
    if (!provided) {
      return Fail(provided.error().kind,
                  "getting images from icon provider: " + provided.error().message);
    }
    icons = std::move(*provided);
  }

  std::unique_ptr<Window> window;
  if (DisplayAvailable()) {
    WindowOptions window_options;
    window_options.width = options.width;
    window_options.height = options.height;
    window_options.state = options.start_state == StartState::kMaximized ? WindowState::kMaximized
                                                                         : WindowState::kNormal;
    window_options.title = "Loading..";
    window_options.class_name = options.product_name;
    auto created = Window::Create(window_options);
    if (created) {
      window = std::move(*created);
      if (!icons.empty()) (void)window->SetIcon(icons.front());
      window->SetTitle(options.product_name);
      if (options.picture_provider) {
        Result<Image> picture = options.picture_provider();
        Result<void> shown = picture ? window->SetPicture(*picture) : Fail(picture.error());
        if (!shown) std::fprintf(stderr, "window picture: %s\n", shown.error().message.c_str());
      }
      if (options.on_click) window->SetClickCallback(options.on_click);
    } else if (created.error().kind == ErrorKind::kUnavailable) {
      std::fprintf(stderr, "%s: running without a window\n", created.error().message.c_str());
    } else {
      return Fail(created.error());
    }
  }

  auto messenger = std::make_shared<Messenger>();
  for (auto& plugin : options.plugins) plugin->InitPlugin(*messenger);
  if (window) {
    for (auto& plugin : options.plugins) plugin->InitPluginGLFW(*window);
  }

  EngineServerOptions server_options;
  server_options.socket_path = options.socket_path;
  server_options.on_message = [messenger](Connection& connection, Frame message) {
    return messenger->Handle(connection, std::move(message));
  };
  server_options.on_closed = [messenger](ConnectionId id, const Result<void>&) {
    messenger->ConnectionClosed(id);
  };
  server_options.on_refused = [](Connection& connection, const Frame& message) {
    (void)connection.Reply(message.id, EncodeErrorEnvelope("error", kTooManyCalls));
  };
  auto server = TRY(EngineServer::Start(std::move(server_options)));

  if (window) {
    std::thread([raw = window.get()] {
      WaitForStopSignal();
      raw->RequestClose();
    }).detach();
    window->Run();
  } else {
    WaitForStopSignal();
  }
  // Nothing is torn down: the process ends right after, with calls possibly still running, and
  // those calls still use the plugins.
  server.release();
  window.release();
  for (auto& plugin : options.plugins) (void)plugin.release();
  return {};
}

}  // namespace platform
