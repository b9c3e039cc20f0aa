// The download methods of the interface: creating and extending downloads, their covers, the
// lists the interface shows, user folders, deletion, and the settings of the download worker.
#include "tovaki/download.h"

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/data/json.h"
#include "tovaki/app.h"
#include "tovaki/browsing.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/download_files.h"
#include "tovaki/download_worker.h"
#include "tovaki/image.h"
#include "tovaki/method_table.h"
#include "tovaki/utils/file.h"
#include "tovaki/utils/mutex.h"

namespace tovaki {
namespace {

using comic_center::ComicDownload;
using comic_center::ComicDownloadEp;
using platform::Field;

// ---- parameters ----

struct DownloadRequest {
  ComicDownload comic;
  std::vector<ComicDownloadEp> ep_list;

  static constexpr auto Fields() {
    return std::tuple{Field{"comic", "", &DownloadRequest::comic},
                      Field{"epList", "", &DownloadRequest::ep_list}};
  }
};

// The two filters of allDownloads, which hands both to the library as they came.
struct AllDownloadsParams {
  std::string search;
  std::string custom_folder;

  static constexpr auto Fields() {
    return std::tuple{Field{"search", "", &AllDownloadsParams::search},
                      Field{"customFolder", "", &AllDownloadsParams::custom_folder}};
  }
};

// Unpacked by the moveDownloadComic row in DownloadMethods, because the library takes the ids and
// the folder as separate arguments.
struct MoveDownloadParams {
  std::vector<std::string> comic_id_list;
  std::string custom_folder;

  static constexpr auto Fields() {
    return std::tuple{Field{"comicIdList", "", &MoveDownloadParams::comic_id_list},
                      Field{"customFolder", "", &MoveDownloadParams::custom_folder}};
  }
};

// Tests the title and the episode list, not the id: createDownload checks that separately, since
// the id becomes a folder name. A request with a title but no episodes counts as incomplete.
bool IsIncomplete(const DownloadRequest& request) {
  return request.comic.title.empty() || request.ep_list.empty();
}

// ---- creating downloads ----

// The comic's folder and its cover, after its rows were written.
void PrepareNewDownload(App& app, ComicDownload& comic) {
  // Made before the cover is fetched, because the cover is written inside this folder, as `<comic
  // id>/logo`.
  utils::Mkdir(downloadPath(app, comic.id));
  // Reports its own failures to standard error and returns nothing, so a comic whose cover cannot
  // be had is still created.
  downloadComicLogo(app, comic);
}

// Takes the request by value because it changes it: the origin mark is set here, and the cover
// step fills in the thumb fields. The order is checks, rows, then files, so a refused request
// leaves neither rows nor a folder.
Result<void> createDownload(App& app, DownloadRequest request) {
  // Overwrites whatever the caller sent in this field.
  request.comic.from_degenerator = "TV";
  if (IsIncomplete(request))
    return platform::Fail(platform::ErrorKind::kInvalidInput, "params error");
  // Must come before the rows are written: the worker and the cover both build paths from the
  // stored id. An id such as ".." or "a/b" ends the call here.
  TRY(CheckComicId(request.comic.id));
  TRY(comic_center::CreateDownload(app.comic_center(), request.comic, request.ep_list));
  PrepareNewDownload(app, request.comic);
  return {};
}

// Adds episodes to a download that createDownload or downloadAll has set up, so it makes no folder
// and fetches no cover.
Result<void> addDownload(App& app, const DownloadRequest& request) {
  if (IsIncomplete(request))
    return platform::Fail(platform::ErrorKind::kInvalidInput, "params error");
  return comic_center::AddDownload(app.comic_center(), request.comic, request.ep_list);
}

// Copies the service's description of a comic into a download row. Fields the service does not
// supply, such as the local cover path and the progress counters, keep their defaults.
ComicDownload DownloadOf(const qiro::records::ComicInfo& details) {
  const std::vector<std::string> none;
  ComicDownload comic;
  comic.id = details.id;
  comic.created_at = details.created_at;
  comic.updated_at = details.updated_at;
  comic.title = details.title;
  comic.author = details.author;
  comic.pages_count = static_cast<int32_t>(details.pages_count);
  comic.eps_count = static_cast<int32_t>(details.eps_count);
  comic.finished = details.finished;
  // Categories and tags are lists at the service but text in the row, so they are stored as JSON.
  // A missing list is written just as an empty one would be.
  comic.categories = platform::ToJson(details.categories.value_or(none));
  comic.thumb_original_name = details.thumb.original_name;
  comic.thumb_file_server = details.thumb.file_server;
  comic.thumb_path = details.thumb.path;
  comic.description = details.description;
  comic.chinese_team = details.chinese_team;
  comic.tags = platform::ToJson(details.tags.value_or(none));
  return comic;
}

// Every episode of the comic at the service, page after page.
Result<std::vector<qiro::records::Ep>> AllEpisodes(App& app, std::string_view comic_id) {
  // The first answer also tells how many pages there are. An error on this or a later page fails
  // the whole call, so a caller cannot mistake part of the list for all of it.
  auto first = TRY(epPageInner(app, comic_id, 1));
  std::vector<qiro::records::Ep> episodes =
      std::move(first.docs).value_or(std::vector<qiro::records::Ep>{});
  // Bounded by the first answer's page count: 3 pages mean two more requests, for pages 2 and 3,
  // while 1 or 0 mean none.
  for (int64_t page = 2; page <= first.pages; ++page) {
    auto next = TRY(epPageInner(app, comic_id, page));
    // The vector from value_or is a temporary that lives until the loop ends, so its episodes can
    // be moved out.
    for (auto& episode : next.docs.value_or(std::vector<qiro::records::Ep>{})) {
      episodes.push_back(std::move(episode));
    }
  }
  return episodes;
}

// Works through the comics in order and returns at the first error. Comics handled before it keep
// their rows and those after it are not tried; calling again with the same ids adds just the
// episodes still missing.
Result<void> downloadAll(App& app, const std::vector<std::string>& comic_ids) {
  const size_t count = comic_ids.size();
  for (size_t position = 0; position < count; ++position) {
    const std::string& comic_id = comic_ids[position];
    // Position counts the comics already passed, so a run of three reports 0/3, 1/3 and 2/3.
    onEvent(app, "EXPORT", fmt::format("正在执行 : {}/{}", position, count));
    auto details = TRY(comicInfoInner(app, comic_id));
    auto service_episodes = TRY(AllEpisodes(app, comic_id));
    auto existing = TRY(comic_center::FindComicDownloadById(app.comic_center(), comic_id));
    // Stays empty for a comic not yet in the library, so every episode of it counts as new.
    std::set<std::string> stored;
    if (existing) {
      for (const auto& episode :
           TRY(comic_center::ListDownloadEpByComicId(app.comic_center(), comic_id))) {
        stored.insert(episode.id);
      }
    }
    ComicDownload comic = DownloadOf(details.comic);
    std::vector<ComicDownloadEp> episodes;
    for (const auto& service_episode : service_episodes) {
      // With episodes a, b and c at the service and a and b stored, c alone is added; the stored
      // rows and their progress are not part of the write.
      if (stored.contains(service_episode.id)) continue;
      ComicDownloadEp episode;
      episode.comic_id = comic.id;
      episode.id = service_episode.id;
      episode.title = service_episode.title;
      episode.ep_order = static_cast<int32_t>(service_episode.order);
      episode.updated_at = service_episode.updated_at;
      episodes.push_back(std::move(episode));
    }
    // Nothing new to store: either the library has all the episodes already, or the service lists
    // none. Skipping here also avoids creating a comic without episodes, which createDownload
    // refuses too.
    if (episodes.empty()) continue;
    if (existing) {
      TRY(comic_center::AddDownload(app.comic_center(), comic, episodes));
    } else {
      // Checks the id from the service's answer, not the one asked for, because that is the id the
      // row and the folder will carry.
      TRY(CheckComicId(comic.id));
      TRY(comic_center::CreateDownload(app.comic_center(), comic, episodes));
      PrepareNewDownload(app, comic);
    }
  }
  return {};
}

// ---- reading ----

Result<std::string> loadDownloadComic(App& app, std::string_view comic_id) {
  auto comic = TRY(comic_center::FindComicDownloadById(app.comic_center(), comic_id));
  // A comic that is not in the library is a success with empty text, not an error.
  if (!comic) return std::string();
  (void)comic_center::ViewComic(app.comic_center(), comic_id);
  // Writes the row as it was read before ViewComic ran. The result of ViewComic is dropped, so
  // failing to record the view does not keep the comic from being shown.
  return platform::ToJson(*comic);
}

Result<std::string> allDownloads(App& app, const AllDownloadsParams& params) {
  auto found =
      TRY(comic_center::AllDownloads(app.comic_center(), params.search, params.custom_folder));
  // Assigned just when something was found; otherwise a List as constructed is what gets written
  // as JSON.
  platform::List<ComicDownload> downloads;
  if (!found.empty()) downloads = std::move(found);
  return platform::ToJson(downloads);
}

// ---- deleting ----

Result<void> deleteDownloadComic(App& app, std::string_view comic_id) {
  // Marks the comic and returns. Its files and rows are removed later by the worker's pick step,
  // which looks for marked comics on every pass.
  TRY(comic_center::Deleting(app.comic_center(), comic_id));
  // Raised after the mark is stored, so that a worker restarted by it finds the mark. With
  // downloads running, the worker's next stop test consumes the request, and the worker rests
  // briefly before it picks again.
  app.worker().RaiseRestartRequest();
  return {};
}

// ---- settings ----

Result<void> saveDownloadCachePath(App& app, std::string_view path) {
  // Saved first, so that a database error leaves the value in memory as it was. The worker reads
  // the value in memory for each picture, so a new path takes effect without a restart.
  TRY(properties::SaveProperty(app.properties(), kDownloadCachePathKey, path));
  app.download_values().SetDownloadCachePath(std::string(path));
  return {};
}

Result<void> saveDownloadAndExportPath(App& app, std::string_view path) {
  // The same order as in saveDownloadCachePath: the stored property first, then the value in
  // memory.
  TRY(properties::SaveProperty(app.properties(), kDownloadAndExportPathKey, path));
  app.download_values().SetDownloadAndExportPath(std::string(path));
  return {};
}

}  // namespace

void downloadComicLogo(App& app, ComicDownload& comic) {
  // Held to the end of the function. The worker takes its picture locks by the same kind of key,
  // so the two do not fetch one image at the same time.
  std::lock_guard image_lock(
      app.image_locks().HashLock(RemoteImageKey(comic.thumb_file_server, comic.thumb_path)));
  // Any failure here, not just a missing entry, leads to the server. The server's result replaces
  // this one, so its error is the one printed.
  auto image = decodeFromCache(app, comic.thumb_file_server, comic.thumb_path);
  if (!image) image = decodeFromUrl(app, comic.thumb_file_server, comic.thumb_path);
  if (!image) {
    fmt::print(stderr, "{}\n", image.error().message);
    return;
  }
  // Relative to the download folder and without an extension: comic "abc" gives "abc/logo". The
  // format is recorded beside it.
  const std::string relative = comic.id + "/logo";
  // The row names the file only once it is there.
  if (auto written = WriteFileBytes(downloadPath(app, relative), image->bytes); !written) {
    fmt::print(stderr, "{}\n", written.error().message);
    return;
  }
  const auto size = static_cast<int64_t>(image->bytes.size());
  const auto width = static_cast<int32_t>(image->info.width);
  const auto height = static_cast<int32_t>(image->info.height);
  (void)comic_center::UpdateDownloadLogo(app.comic_center(), comic.id, size, image->info.format,
                                         width, height, relative);
  comic.thumb_file_size = size;
  comic.thumb_format = image->info.format;
  comic.thumb_width = width;
  comic.thumb_height = height;
  comic.thumb_local_path = relative;
}

// Pairs the interface's method names with their handlers. The wrapper states what a handler takes
// besides its first parameter: a parsed JSON value, plain text or nothing. That first parameter
// may be the app, the library or the settings store.
std::vector<MethodRow> DownloadMethods() {
  using namespace forms;
  return {
      {"createDownload", Json<DownloadRequest>(createDownload)},
      {"addDownload", Json<DownloadRequest>(addDownload)},
      {"downloadAll", Json<std::vector<std::string>>(downloadAll)},
      {"loadDownloadComic", Text(loadDownloadComic)},
      {"allDownloads", Json<AllDownloadsParams>(allDownloads)},
      {"allCustomFolders", None(AsJson(comic_center::AllCustomFolders))},
      {"moveDownloadComic",
       Json<MoveDownloadParams>([](comic_center::Store& library, const MoveDownloadParams& params) {
         return comic_center::MoveDownloadComic(library, params.comic_id_list,
                                                params.custom_folder);
       })},
      {"downloadEpList", Text(AsJson(comic_center::ListDownloadEpByComicId))},
      {"downloadPicturesByEpId", Text(AsJson(comic_center::ListDownloadPictureByEpId))},
      {"deleteDownloadComic", Text(deleteDownloadComic)},
      {"resetAllDownloads", None(comic_center::ResetAll)},
      {"loadDownloadCachePath", None([](properties::Store& settings) {
         // Reads the saved property rather than the value in memory; saveDownloadCachePath keeps
         // the two in step.
         return properties::LoadProperty(settings, kDownloadCachePathKey, "");
       })},
      {"saveDownloadCachePath", Text(saveDownloadCachePath)},
      {"loadDownloadAndExportPath", None([](properties::Store& settings) {
         return properties::LoadProperty(settings, kDownloadAndExportPathKey, "");
       })},
      {"saveDownloadAndExportPath", Text(saveDownloadAndExportPath)},
  };
}

}  // namespace tovaki
