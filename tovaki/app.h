// The application context: everything the native side keeps while it runs, owned in one place.
//
// Start-up builds one App over the data folder; the method table's handlers receive it, and the
// background activities (the download worker, the cache-hit stamper) work on it. Destroying it
// stops the worker first, then everything else in the reverse order of construction. A running
// program holds exactly one; a test builds its own over a scratch folder.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/archive/zip_directory_cache.h"
#include "platform/base/result.h"
#include "tovaki/client.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/database/tvz_center/tvz_center.h"
#include "tovaki/download_worker.h"
#include "tovaki/image.h"
#include "tovaki/image_stamps.h"
#include "tovaki/interface/interface.h"
#include "tovaki/method_table.h"
#include "tovaki/picture_crcs.h"
#include "tovaki/subscribe.h"
#include "tovaki/transfer.h"
#include "tovaki/utils/mutex.h"
#include "tovaki/web_server/lan_server.h"

namespace tovaki {

// When start-up starts the download worker.
enum class WorkerStart {
  kAtStartUp,  // the program's way
  kOnRequest,  // only at worker().downloadBackground(), for a caller that prepares data first
};

// What a context is built with beyond its data folder; the defaults are the program's.
struct AppOptions {
  WorkerStart worker_start = WorkerStart::kAtStartUp;
  download_worker::WorkerOptions worker;
  TransportOptions transport;
  web_server::ListenAddress lan_server;
  TransferOptions transfer;
  SubscriptionOptions subscriptions;
};

class App {
 public:
  // How many archives' directories tvz_directories() keeps: those a reader goes back and forth
  // between.
  static constexpr size_t kKeptTvzDirectories = 8;

  // Start-up over `data_folder` (which must exist): prints "初始化 : " and the folder on standard
  // error, builds the method table (a name listed twice is a FatalError), creates `databases`,
  // `pictures/remote`, `download` and `tmp` under it, opens the databases in the order settings,
  // response cache, library, TVZ reading positions, builds the two HTTP clients from the stored
  // settings, settles the imports the end of the last run cut (import_swap.h) and empties `tmp`,
  // clears the failed marks of the downloads, loads the download settings and starts the download
  // worker. Throws platform::FatalError when a folder cannot be created
  // ("mkdir ...") or a database cannot be opened ("failed to connect database"). Main thread,
  // before anything is served.
  explicit App(const std::string& data_folder, AppOptions options = {});
  // Ends the subscription update runs under way (at their pause) and stops the worker, then closes
  // everything in the reverse order of construction. No other call may run any more.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Every accessor may be called from any thread; what it returns lives as long as the context.
  const Folders& folders() const { return folders_; }
  properties::Store& properties() { return properties_; }
  network_cache::Store& network_cache() { return network_cache_; }
  comic_center::Store& comic_center() { return comic_center_; }
  tvz_center::Store& tvz_center() { return tvz_center_; }
  Transport& transport() { return transport_; }
  qiro::Session& qiro() { return transport_.session(); }
  DownloadValues& download_values() { return download_values_; }
  EventChannel& events() { return events_; }
  utils::HashLocks& image_locks() { return image_locks_; }
  ImageFetchSlots& fetch_slots() { return fetch_slots_; }
  CacheHitStamper& cache_hit_stamper() { return cache_hit_stamper_; }
  download_worker::Worker& worker() { return worker_; }
  const MethodTable& methods() const { return methods_; }
  // The central directories of the TVZ archives read in place, kept between reads of the same
  // file; its own lock guards the table alone, never held while a file is read.
  platform::ZipDirectoryCache& tvz_directories() { return tvz_directories_; }
  // The CRC-32s of the picture files read into CBZ archives, shared by the export and the LAN
  // server; thread-safe.
  const std::shared_ptr<PictureCrcs>& picture_crcs() const { return picture_crcs_; }
  // The LAN reading server over the library and the download folder; stopped until asked.
  web_server::LanServer& lan_server() { return lan_server_; }
  // The device-to-device transfer's offers and reception.
  Transfers& transfers() { return transfers_; }
  // What the subscription update runs share; they end when the context goes.
  SubscriptionUpdates& subscription_updates() { return subscription_updates_; }
  // The browser interface's server; stopped until a program starts it.
  interface::InterfaceServer& interface() {
    return interface_;
  }

 private:
  const Folders folders_;
  MethodTable methods_;
  properties::Store properties_;
  network_cache::Store network_cache_;
  comic_center::Store comic_center_;
  tvz_center::Store tvz_center_;
  Transport transport_;
  DownloadValues download_values_;
  EventChannel events_;
  utils::HashLocks image_locks_;
  ImageFetchSlots fetch_slots_;
  CacheHitStamper cache_hit_stamper_;
  platform::ZipDirectoryCache tvz_directories_{kKeptTvzDirectories};
  const std::shared_ptr<PictureCrcs> picture_crcs_ = std::make_shared<PictureCrcs>();
  web_server::LanServer lan_server_;
  // Its handlers use the stores and the events: closed and joined before those go.
  Transfers transfers_;
  SubscriptionUpdates subscription_updates_;
  // Its calls and event streams use everything above: stopped before any of it goes.
  interface::InterfaceServer interface_ {
    *this
  };
  // Last, so that it is destroyed (stopped) first.
  download_worker::Worker worker_;
};

}  // namespace tovaki
