/*
 * Carries calls and events between the embedder's messenger and the application. A call on the
 * method channel passes through HandleMethodCall to FlatInvoke and is answered with its text or an
 * error. Events go the other way: the application's send function calls Channels::SendEvent, which
 * passes them to the current listener's sink. The handlers share ownership of Channels instead of
 * pointing at the plugin, and its mutex guards the sink. Window size and maximised state take a
 * separate path, through background writes to the settings.
 */
#include "cmd/plugin.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/background.h"
#include "platform/host/engine_transport.h"
#include "platform/host/window.h"
#include "tovaki/app.h"
#include "tovaki/common.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/tovaki.h"

// Keeps 64 bytes of the frame for what the reply holds besides the text; raising the text limit
// too far stops the build.
static_assert(tovaki::kMaxResultText + 64 <= platform::kMaxFrameSize,
              "a result text of the largest size fits in one reply frame");

namespace cmd {
namespace {

constexpr char kMethodChannel[] = "method";
constexpr char kEventChannel[] = "flatEvent";

// Null both when the key is missing and when its value is not a string. The result points into
// `map`, so it must not be used after the map is gone.
const std::string* TextEntry(const platform::Value& map, std::string_view key) {
  const platform::Value* entry = map.FindKey(key);
  return entry != nullptr ? entry->GetIf<std::string>() : nullptr;
}

// At most a few hundred bytes of `text` for a log line, cut before a UTF-8 sequence, with the
// whole size when cut: a call's method name and error may hold its whole parameter.
std::string Excerpt(std::string_view text) {
  constexpr size_t kMaxLogged = 256;
  if (text.size() <= kMaxLogged) return std::string(text);
  // Steps back while the first byte to be dropped is a UTF-8 continuation byte. With a three-byte
  // character at 255 to 257, byte 256 is a continuation, so the cut moves to 255 and the whole
  // character is left out.
  size_t cut = kMaxLogged;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

// Written by size, so a zero byte in the text does not end the line, and flushed at once because
// output to a file or pipe is otherwise held back in blocks.
void WriteLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void HandleMethodCall(tovaki::App& app, const platform::MethodCall& call,
                      platform::MethodResult& result) {
  if (call.method == "dataLocal") {
    result.Success(platform::Value(app.folders().data));
    return;
  }
  if (call.method != "flatInvoke") {
    result.NotImplemented();
    return;
  }
  const std::string* method =
      call.arguments.Is<platform::ValueMap>() ? TextEntry(call.arguments, "method") : nullptr;
  const std::string* params =
      call.arguments.Is<platform::ValueMap>() ? TextEntry(call.arguments, "params") : nullptr;
  // Only a missing or non-string entry is refused here; empty strings go on to FlatInvoke.
  if (method == nullptr || params == nullptr) {
    result.Error("error", "params error");
    return;
  }
  try {
    auto reply = tovaki::FlatInvoke(app, *method, *params);
    if (!reply) {
      WriteLine(fmt::format("flatInvoke on channel {}: {}: {}\n", kMethodChannel, Excerpt(*method),
                            Excerpt(reply.error().message)));
      // The caller gets the whole message; only the log line is shortened.
      result.Error("error", reply.error().message);
      return;
    }
    result.Success(platform::Value(std::move(*reply)));
  } catch (const platform::FatalError& error) {
    // This type has its own handler because it carries the stack trace, which the general handler
    // below has no way to print.
    WriteLine(fmt::format("fatal error in flatInvoke on channel {}: {}: {}\n{}", kMethodChannel,
                          Excerpt(*method), Excerpt(error.what()), error.StackTrace()));
    result.Error("error", error.what());
  } catch (const std::exception& error) {
    WriteLine(fmt::format("fatal error in flatInvoke on channel {}: {}: {}\n", kMethodChannel,
                          Excerpt(*method), Excerpt(error.what())));
    result.Error("error", error.what());
  }
}

// The context the calls run on, the event lock and the one current sink of the event channel.
struct TovakiPlugin::Channels {
  explicit Channels(tovaki::App& app) : app(app) {}

  // The lock is held through the send, so events go out one at a time and the sink cannot be
  // replaced or dropped midway. With no listener the event is discarded, not queued, and a failed
  // send is ignored.
  void SendEvent(const std::string& event_text) {
    std::lock_guard lock(event_mutex);
    if (event_sink) (void)event_sink->Success(platform::Value(event_text));
  }

  tovaki::App& app;
  std::mutex event_mutex;
  // Guarded by event_mutex; null while nobody listens.
  std::shared_ptr<platform::EventSink> event_sink;
};

TovakiPlugin::TovakiPlugin(tovaki::App& app)
    : app_(app), channels_(std::make_shared<Channels>(app)) {}

// Stops new events only. Handlers already given to the messenger hold their own share of Channels
// and stay usable.
TovakiPlugin::~TovakiPlugin() { app_.events().SetEventSendFunction(nullptr); }

void TovakiPlugin::InitPlugin(platform::Messenger& messenger) {
  messenger.SetMethodCallHandler(
      kMethodChannel,
      [channels = channels_](const platform::MethodCall& call, platform::MethodResult& result) {
        HandleMethodCall(channels->app, call, result);
      });
  platform::StreamHandler events;
  events.on_listen = [channels = channels_](const platform::Value&,
                                            std::shared_ptr<platform::EventSink> sink) {
    std::lock_guard lock(channels->event_mutex);
    // A new listener replaces the earlier one, so events reach one sink at a time.
    channels->event_sink = std::move(sink);
  };
  events.on_cancel = [channels = channels_](const platform::Value&) {
    std::lock_guard lock(channels->event_mutex);
    channels->event_sink.reset();
  };
  messenger.SetStreamHandler(kEventChannel, std::move(events));
  // A listener that disconnected cannot receive anything more.
  messenger.AddConnectionClosedObserver([channels = channels_](platform::ConnectionId id) {
    std::lock_guard lock(channels->event_mutex);
    // The id is compared because the sink may already belong to a newer connection: if connection
    // 2 took over from 1, the closing of 1 must leave the sink in place.
    if (channels->event_sink && channels->event_sink->connection_id() == id) {
      channels->event_sink.reset();
    }
  });
  // Events that arrive before the first on_listen find no sink and are dropped.
  app_.events().SetEventSendFunction(
      [channels = channels_](const std::string& event_text) { channels->SendEvent(event_text); });
}

void TovakiPlugin::InitPluginGLFW(platform::Window& window) {
  // The window thread never waits for a settings write; failures of the writes are ignored.
  tovaki::properties::Store& settings = app_.properties();
  // The sizes are captured by value because the write runs after the callback has returned.
  // LoadWindowSettings reads these keys when the options are next built.
  window.SetSizeCallback([&settings](int width, int height) {
    platform::RunInBackground([&settings, width, height] {
      (void)tovaki::properties::SaveProperty(settings, "window_width", std::to_string(width));
      (void)tovaki::properties::SaveProperty(settings, "window_height", std::to_string(height));
    });
  });
  window.SetMaximizeCallback([&settings](bool maximized) {
    platform::RunInBackground([&settings, maximized] {
      (void)tovaki::properties::SaveProperty(settings, "full_screen", maximized ? "true" : "false");
    });
  });
}

}  // namespace cmd
