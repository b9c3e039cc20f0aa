#include "cmd/plugin.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/background.h"
#include "platform/host/window.h"
#include "tovaki/common.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/tovaki.h"

namespace cmd {
namespace {

constexpr char kMethodChannel[] = "method";
constexpr char kEventChannel[] = "flatEvent";

// The event lock and the one current sink of the event channel.
std::mutex g_event_mutex;
std::shared_ptr<platform::EventSink> g_event_sink;

void SendEvent(const std::string& event_text) {
  std::lock_guard lock(g_event_mutex);
  if (g_event_sink) (void)g_event_sink->Success(platform::Value(event_text));
}

const std::string* TextEntry(const platform::Value& map, std::string_view key) {
  const platform::Value* entry = map.FindKey(key);
  return entry != nullptr ? entry->GetIf<std::string>() : nullptr;
}

// At most a few hundred bytes of `text` for a log line, cut before a UTF-8 sequence, with the
// whole size when cut: a call's method name and error may hold its whole parameter.
std::string Excerpt(std::string_view text) {
  constexpr size_t kMaxLogged = 256;
  if (text.size() <= kMaxLogged) return std::string(text);
  size_t cut = kMaxLogged;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

void WriteLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void HandleMethodCall(const platform::MethodCall& call, platform::MethodResult& result,
                      const std::string& data_folder) {
  if (call.method == "dataLocal") {
    result.Success(platform::Value(data_folder));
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
  if (method == nullptr || params == nullptr) {
    result.Error("error", "params error");
    return;
  }
  try {
    auto reply = tovaki::FlatInvoke(*method, *params);
    if (!reply) {
      WriteLine(fmt::format("flatInvoke on channel {}: {}: {}\n", kMethodChannel, Excerpt(*method),
                            Excerpt(reply.error().message)));
      result.Error("error", reply.error().message);
      return;
    }
    result.Success(platform::Value(std::move(*reply)));
  } catch (const platform::FatalError& error) {
    WriteLine(fmt::format("fatal error in flatInvoke on channel {}: {}: {}\n{}", kMethodChannel,
                          Excerpt(*method), Excerpt(error.what()), error.StackTrace()));
    result.Error("error", error.what());
  } catch (const std::exception& error) {
    WriteLine(fmt::format("fatal error in flatInvoke on channel {}: {}: {}\n", kMethodChannel,
                          Excerpt(*method), Excerpt(error.what())));
    result.Error("error", error.what());
  }
}

void TovakiPlugin::InitPlugin(platform::Messenger& messenger) {
  messenger.SetMethodCallHandler(
      kMethodChannel,
      [folder = data_folder_](const platform::MethodCall& call, platform::MethodResult& result) {
        HandleMethodCall(call, result, folder);
      });
  platform::StreamHandler events;
  events.on_listen = [](const platform::Value&, std::shared_ptr<platform::EventSink> sink) {
    std::lock_guard lock(g_event_mutex);
    g_event_sink = std::move(sink);
  };
  events.on_cancel = [](const platform::Value&) {
    std::lock_guard lock(g_event_mutex);
    g_event_sink.reset();
  };
  messenger.SetStreamHandler(kEventChannel, std::move(events));
  // A listener that disconnected cannot receive anything more.
  messenger.AddConnectionClosedObserver([](platform::ConnectionId id) {
    std::lock_guard lock(g_event_mutex);
    if (g_event_sink && g_event_sink->connection_id() == id) g_event_sink.reset();
  });
  tovaki::SetEventSendFunction(SendEvent);
}

void TovakiPlugin::InitPluginGLFW(platform::Window& window) {
  // The window thread never waits for a settings write; failures of the writes are ignored.
  window.SetSizeCallback([](int width, int height) {
    platform::RunInBackground([width, height] {
      (void)tovaki::properties::SaveProperty("window_width", std::to_string(width));
      (void)tovaki::properties::SaveProperty("window_height", std::to_string(height));
    });
  });
  window.SetMaximizeCallback([](bool maximized) {
    platform::RunInBackground([maximized] {
      (void)tovaki::properties::SaveProperty("full_screen", maximized ? "true" : "false");
    });
  });
}

}  // namespace cmd
