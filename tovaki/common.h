// Process-wide state of the native side and the event stream to the interface.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/data/json.h"
#include "platform/data/record.h"

namespace tovaki {

// The folders start-up hands over. InitPlugin sets them once before any call is served; they
// are read without locking afterwards.
const std::string& RemoteImageFolder();
const std::string& DownloadFolder();
const std::string& TmpFolder();
const std::string& LanServerRoot();

// Records the folders and starts the download state: runs once per process, a later call does
// nothing. Start-up calls it after the databases are open.
void InitPlugin(const std::string& remote_image_folder, const std::string& download_folder,
                const std::string& tmp_folder);

// Single values that interface calls replace whole; readers see the old or the new value. Any
// thread.
bool DownloadRunning();
void SetDownloadRunning(bool running);
std::string DownloadAndExportPath();
void SetDownloadAndExportPath(std::string path);
std::string DownloadCachePath();
void SetDownloadCachePath(std::string path);

// The settings under which the two paths above are saved; start-up loads them from there.
inline constexpr std::string_view kDownloadAndExportPathKey = "downloadAndExportPath";
inline constexpr std::string_view kDownloadCachePathKey = "downloadCachePath";

// The event message: `function` names the kind ("EXPORT", "DOWNLOAD", "SUBSCRIBE_UPDATED_GO"),
// `content` is its text.
struct EventMessage {
  std::string content;
  std::string function;
  static constexpr auto Fields() {
    return std::tuple{platform::Field{"content", "", &EventMessage::content},
                      platform::Field{"function", "", &EventMessage::function}};
  }
};

// The function that delivers an encoded event to the interface, handed over by the bridge.
// Until one is set, events are dropped. Any thread.
using EventSendFunction = std::function<void(const std::string& event_text)>;
void SetEventSendFunction(EventSendFunction send);

// Sends the event {"content":content,"function":function} to a listening interface; dropped
// when nobody listens. Any thread; events of one thread arrive in order.
void onEvent(std::string_view function, std::string_view content);

// Sends `record`, a download record, as a "DOWNLOAD" event whose content is its JSON text.
template <platform::Record R>
void downloadComicEventSend(const R& record) {
  onEvent("DOWNLOAD", platform::ToJson(record));
}

}  // namespace tovaki
