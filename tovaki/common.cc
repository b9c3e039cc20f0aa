#include "tovaki/common.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/download_worker.h"

namespace tovaki {
namespace {

struct FolderState {
  std::string remote_image;
  std::string download;
  std::string tmp;
  std::string lan_root;
};
FolderState g_folders;
std::once_flag g_init_plugin_once;

std::atomic<bool> g_download_running{false};

std::mutex g_values_mutex;
std::string g_download_and_export_path;
std::string g_download_cache_path;

std::mutex g_send_mutex;
std::shared_ptr<const EventSendFunction> g_send;

}  // namespace

const std::string& RemoteImageFolder() { return g_folders.remote_image; }
const std::string& DownloadFolder() { return g_folders.download; }
const std::string& TmpFolder() { return g_folders.tmp; }
const std::string& LanServerRoot() { return g_folders.lan_root; }

void InitPlugin(const std::string& remote_image_folder, const std::string& download_folder,
                const std::string& tmp_folder) {
  std::call_once(g_init_plugin_once, [&] {
    g_folders = {remote_image_folder, download_folder, tmp_folder, download_folder};
    (void)comic_center::ResetAll();
    SetDownloadAndExportPath(properties::LoadProperty(kDownloadAndExportPathKey, ""));
    download_worker::SetThreadCount(properties::loadDownloadThreadCount());
    SetDownloadCachePath(properties::LoadProperty(kDownloadCachePathKey, ""));
    download_worker::downloadBackground();
    g_download_running.store(true);
  });
}

bool DownloadRunning() { return g_download_running.load(); }
void SetDownloadRunning(bool running) { g_download_running.store(running); }

std::string DownloadAndExportPath() {
  std::lock_guard lock(g_values_mutex);
  return g_download_and_export_path;
}
void SetDownloadAndExportPath(std::string path) {
  std::lock_guard lock(g_values_mutex);
  g_download_and_export_path = std::move(path);
}
std::string DownloadCachePath() {
  std::lock_guard lock(g_values_mutex);
  return g_download_cache_path;
}
void SetDownloadCachePath(std::string path) {
  std::lock_guard lock(g_values_mutex);
  g_download_cache_path = std::move(path);
}

void SetEventSendFunction(EventSendFunction send) {
  auto shared = std::make_shared<const EventSendFunction>(std::move(send));
  std::lock_guard lock(g_send_mutex);
  g_send = std::move(shared);
}

void onEvent(std::string_view function, std::string_view content) {
  std::shared_ptr<const EventSendFunction> send;
  {
    std::lock_guard lock(g_send_mutex);
    send = g_send;
  }
  if (!send || !*send) return;
  (*send)(platform::ToJson(EventMessage{std::string(content), std::string(function)}));
}

}  // namespace tovaki
