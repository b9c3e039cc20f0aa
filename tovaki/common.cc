#include "tovaki/common.h"

#include "tovaki/app.h"
#include "tovaki/utils/const.h"

namespace tovaki {

Folders FoldersOf(const std::string& data_folder) {
  Folders folders;
  folders.data = data_folder;
  folders.databases = data_folder + "/" + utils::kDatabasesFolder;
  folders.remote_image = data_folder + "/" + utils::kRemotePicturesFolder;
  folders.download = data_folder + "/" + utils::kDownloadFolder;
  folders.tmp = data_folder + "/" + utils::kTmpFolder;
  folders.lan_root = folders.download;
  return folders;
}

std::string DownloadValues::DownloadAndExportPath() const {
  platform::MutexLock lock(mutex_);
  return download_and_export_path_;
}

void DownloadValues::SetDownloadAndExportPath(std::string path) {
  platform::MutexLock lock(mutex_);
  download_and_export_path_ = std::move(path);
}

std::string DownloadValues::DownloadCachePath() const {
  platform::MutexLock lock(mutex_);
  return download_cache_path_;
}

void DownloadValues::SetDownloadCachePath(std::string path) {
  platform::MutexLock lock(mutex_);
  download_cache_path_ = std::move(path);
}

void EventChannel::SetEventSendFunction(EventSendFunction send) {
  auto shared = send ? std::make_shared<const EventSendFunction>(std::move(send)) : nullptr;
  platform::MutexLock lock(mutex_);
  send_ = std::move(shared);
}

EventChannel::ListenerId EventChannel::AddListener(EventSendFunction listener) {
  auto shared = std::make_shared<const EventSendFunction>(std::move(listener));
  platform::MutexLock lock(mutex_);
  auto changed = std::make_shared<Listeners>(*listeners_);
  ListenerId id = next_listener_id_++;
  changed->push_back({id, std::move(shared)});
  listeners_ = std::move(changed);
  return id;
}

void EventChannel::RemoveListener(ListenerId id) {
  platform::MutexLock lock(mutex_);
  auto changed = std::make_shared<Listeners>(*listeners_);
  std::erase_if(*changed, [id](const Listener& listener) { return listener.id == id; });
  listeners_ = std::move(changed);
}

void EventChannel::Send(std::string_view function, std::string_view content) const {
  std::shared_ptr<const EventSendFunction> send;
  std::shared_ptr<const Listeners> listeners;
  {
    platform::MutexLock lock(mutex_);
    send = send_;
    listeners = listeners_;
  }
  bool bridge = send && *send;
  if (!bridge && listeners->empty()) return;
  std::string text = platform::ToJson(EventMessage{std::string(content), std::string(function)});
  if (bridge) (*send)(text);
  for (const Listener& listener : *listeners) (*listener.send)(text);
}

void onEvent(App& app, std::string_view function, std::string_view content) {
  app.events().Send(function, content);
}

}  // namespace tovaki
