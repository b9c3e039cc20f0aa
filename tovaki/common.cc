/*
 * Builds the paths under the data folder, keeps the two download paths behind one mutex, and
 * passes events to the interface. An event goes from onEvent to the context's EventChannel, which
 * wraps both texts in an EventMessage and calls the stored function with its JSON.
 */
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
  std::lock_guard lock(mutex_);
  return download_and_export_path_;
}

void DownloadValues::SetDownloadAndExportPath(std::string path) {
  std::lock_guard lock(mutex_);
  download_and_export_path_ = std::move(path);
}

std::string DownloadValues::DownloadCachePath() const {
  std::lock_guard lock(mutex_);
  return download_cache_path_;
}

void DownloadValues::SetDownloadCachePath(std::string path) {
  std::lock_guard lock(mutex_);
  download_cache_path_ = std::move(path);
}

void EventChannel::SetEventSendFunction(EventSendFunction send) {
  // An empty function is stored as null, so Send needs no other sign that nobody listens. The
  // allocation happens before the lock is taken.
  auto shared = send ? std::make_shared<const EventSendFunction>(std::move(send)) : nullptr;
  std::lock_guard lock(mutex_);
  send_ = std::move(shared);
}

void EventChannel::Send(std::string_view function, std::string_view content) const {
  std::shared_ptr<const EventSendFunction> send;
  {
    // Copying the pointer under the lock keeps the function alive through the call below, even if
    // it is replaced meanwhile.
    std::lock_guard lock(mutex_);
    send = send_;
  }
  if (!send || !*send) return;
  (*send)(platform::ToJson(EventMessage{std::string(content), std::string(function)}));
}

void onEvent(App& app, std::string_view function, std::string_view content) {
  app.events().Send(function, content);
}

}  // namespace tovaki
