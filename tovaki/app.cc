#include "tovaki/app.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tovaki/import_swap.h"
#include "tovaki/utils/file.h"

namespace tovaki {
namespace {

// The folders of `data_folder`, created: the first step of start-up, before any store opens.
Folders PrepareFolders(const std::string& data_folder) {
  std::fprintf(stderr, "初始化 : %s\n", data_folder.c_str());
  Folders folders = FoldersOf(data_folder);
  for (const auto* folder :
       {&folders.databases, &folders.remote_image, &folders.download, &folders.tmp}) {
    utils::Mkdir(*folder);
  }
  return folders;
}

// Removes what `folder` holds, passing over what cannot be removed.
void EmptyFolder(const std::string& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace

App::App(const std::string& data_folder, AppOptions options)
    : folders_(PrepareFolders(data_folder)),
      methods_(MethodTable::OfAllAreas()),
      properties_(properties::InitDBConnect(folders_.databases)),
      network_cache_(network_cache::InitDBConnect(folders_.databases)),
      comic_center_(comic_center::InitDBConnect(folders_.databases)),
      tvz_center_(tvz_center::InitDBConnect(folders_.databases)),
      transport_(std::move(options.transport)),
      cache_hit_stamper_(comic_center_),
      lan_server_({.store = comic_center_,
                   .download_folder = folders_.lan_root,
                   .crcs = picture_crcs_,
                   .settings = &properties_},
                  std::move(options.lan_server)),
      transfers_(options.transfer),
      subscription_updates_(options.subscriptions),
      worker_(*this, options.worker) {
  transport_.InitClient(properties_);
  // An import cut by the end of the last run is settled before anything reads the downloads.
  RecoverComicFolderSwaps(comic_center_, folders_.download);
  // Nothing in the scratch folder outlives the call that wrote it: what is there was left by a
  // process that ended midway.
  EmptyFolder(folders_.tmp);
  (void)comic_center::ResetAll(comic_center_);
  download_values_.SetDownloadAndExportPath(
      properties::LoadProperty(properties_, kDownloadAndExportPathKey, ""));
  worker_.SetThreadCount(properties::loadDownloadThreadCount(properties_));
  download_values_.SetDownloadCachePath(
      properties::LoadProperty(properties_, kDownloadCachePathKey, ""));
  if (options.worker_start == WorkerStart::kAtStartUp) worker_.downloadBackground();
  download_values_.SetDownloadRunning(true);
}

App::~App() {
  interface_.Stop();
  subscription_updates_.Stop();
  worker_.Stop();
}

// The unnamed pointer only selects the overload by type, letting a handler ask for one part
// instead of the whole App.
properties::Store& PartOf(App& app, const properties::Store*) { return app.properties(); }
network_cache::Store& PartOf(App& app, const network_cache::Store*) { return app.network_cache(); }
comic_center::Store& PartOf(App& app, const comic_center::Store*) { return app.comic_center(); }
qiro::Session& PartOf(App& app, const qiro::Session*) { return app.qiro(); }

}  // namespace tovaki
