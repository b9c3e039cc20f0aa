// The folders of the data folder, the download values the interface replaces at run time, and the
// event stream to the interface. Each lives once in the application context (tovaki/app.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/data/json.h"
#include "platform/data/record.h"

namespace tovaki {

class App;

// The folders under the data folder, fixed when the context is built and read without locking
// afterwards.
struct Folders {
  std::string data;          // the data folder itself
  std::string databases;     // the four database files
  std::string remote_image;  // the remote image cache
  std::string download;      // the downloads
  std::string tmp;           // the scratch folder
  std::string lan_root;      // what the LAN server serves: the download folder
};

// The folders of `data_folder`, as "/"-joined paths; creates nothing.
Folders FoldersOf(const std::string& data_folder);

// Single values that interface calls replace whole; readers see the old or the new value. Any
// thread.
class DownloadValues {
 public:
  bool DownloadRunning() const { return running_.load(); }
  void SetDownloadRunning(bool running) { running_.store(running); }
  std::string DownloadAndExportPath() const;
  void SetDownloadAndExportPath(std::string path);
  std::string DownloadCachePath() const;
  void SetDownloadCachePath(std::string path);

 private:
  std::atomic<bool> running_{false};
  mutable platform::Mutex mutex_;
  std::string download_and_export_path_ GUARDED_BY(mutex_);
  std::string download_cache_path_ GUARDED_BY(mutex_);
};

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
using EventSendFunction = std::function<void(const std::string& event_text)>;

// The event stream: the slot of the listening bridge's send function, and any number of further
// listeners (the browser interface's pages) beside it. Every event goes to the bridge's function
// and to each listener. Until a function is set (and after it is cleared), the bridge's share of
// the events is dropped. Any thread.
class EventChannel {
 public:
  using ListenerId = uint64_t;

  // Replaces the send function; an empty one clears it. A send under way finishes with the old.
  void SetEventSendFunction(EventSendFunction send);

  // Adds a listener that receives every later event beside the send function, and returns the id
  // that removes it. `listener` runs on the sending thread and must never block: one that cannot
  // keep up queues or drops on its own.
  ListenerId AddListener(EventSendFunction listener);
  // Removes the listener `id`; a send under way may still reach it. Unknown ids are ignored.
  void RemoveListener(ListenerId id);

  // Encodes {"content":content,"function":function} and hands it to the send function and to
  // every listener, without holding the channel's lock while they run. Events of one thread
  // arrive in order at each of them.
  void Send(std::string_view function, std::string_view content) const;

 private:
  struct Listener {
    ListenerId id;
    std::shared_ptr<const EventSendFunction> send;
  };
  using Listeners = std::vector<Listener>;

  mutable platform::Mutex mutex_;
  std::shared_ptr<const EventSendFunction> send_ GUARDED_BY(mutex_);
  // Replaced whole on every change, so that a send copies one pointer under the lock.
  std::shared_ptr<const Listeners> listeners_ GUARDED_BY(mutex_) =
      std::make_shared<const Listeners>();
  ListenerId next_listener_id_ GUARDED_BY(mutex_) = 1;
};

// Sends the event {"content":content,"function":function} through the context's event channel.
// Any thread.
void onEvent(App& app, std::string_view function, std::string_view content);

// Sends `record`, a download record, as a "DOWNLOAD" event whose content is its JSON text.
template <platform::Record R>
void downloadComicEventSend(App& app, const R& record) {
  onEvent(app, "DOWNLOAD", platform::ToJson(record));
}

}  // namespace tovaki
