// The comic package every export of a finished download shares: its entries (the pictures, the
// cover "logo", the manifest "data.js" and the viewer page "index.html"), the gatherer that writes
// them through an entry sink, and what the exports have in common around it: their parameters,
// the output names with their time stamp, the outputs written under a temporary name and renamed
// only once complete, the progress event and the diagnostic lines.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <functional>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive/stream.h"
#include "platform/base/file.h"
#include "platform/base/result.h"
#include "platform/data/json.h"
#include "platform/data/record.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/records.h"

namespace tovaki {

class App;

// ---- parameters ----

// One comic to one output.
struct ExportComicParams {
  std::string comic_id;
  std::string dir;
  std::string name;
  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{Field{"comicId", "", &ExportComicParams::comic_id},
                      Field{"dir", "", &ExportComicParams::dir},
                      Field{"name", "", &ExportComicParams::name}};
  }
};

// Several comics, one output each.
struct ExportComicsParams {
  std::vector<std::string> comic_ids;
  std::string dir;
  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{Field{"comicIds", "", &ExportComicsParams::comic_ids},
                      Field{"dir", "", &ExportComicsParams::dir}};
  }
};

// What an export answers: a result text (the output path or name) that the interface receives
// on success, and the failure, which then wins. `text` may be known even when it failed.
struct ExportOutcome {
  std::string text;
  std::optional<platform::Error> error;

  platform::Result<std::string> ToResult() const;
};

// ---- the manifest ----

// A picture of the manifest: the stored record and its entry name in the package.
struct JsonComicDownloadPicture : comic_center::ComicDownloadPicture {
  std::string src_path;
  static constexpr auto Fields() {
    return std::tuple_cat(
        comic_center::ComicDownloadPicture::Fields(),
        std::tuple{platform::Field{"srcPath", "", &JsonComicDownloadPicture::src_path}});
  }
};

// An episode of the manifest with its pictures.
struct JsonComicDownloadEp : comic_center::ComicDownloadEp {
  std::vector<JsonComicDownloadPicture> picture_list;
  static constexpr auto Fields() {
    return std::tuple_cat(
        comic_center::ComicDownloadEp::Fields(),
        std::tuple{platform::Field{"pictureList", "", &JsonComicDownloadEp::picture_list}});
  }
};

// The manifest of a package: the download record and its episodes.
struct JsonComicDownload : comic_center::ComicDownload {
  std::vector<JsonComicDownloadEp> ep_list;
  static constexpr auto Fields() {
    return std::tuple_cat(comic_center::ComicDownload::Fields(),
                          std::tuple{platform::Field{"epList", "", &JsonComicDownload::ep_list}});
  }
};

// ---- the gatherer ----

// Takes an entry name and the size of its content and returns the stream the entry's bytes go
// into, valid until the next call; the sink's container finishes an entry when the next begins
// or when its owner closes it. What the size is for is the sink's business.
using EntrySink =
    std::function<platform::Result<platform::ByteSink*>(const std::string& name, int64_t size)>;

// The entry name of a picture: "pictures/%04d_%04d" (ep order, rank in episode).
std::string PictureEntryName(int32_t ep_order, int32_t rank);

// Gathers the finished download `comic_id` into the package through `sink`: every picture
// (episodes by ascending order, pictures by ascending rank, with the event
// "正在导出 EP:%d PIC:%d" before each), then "logo" when the cover reads, "data.js" and
// "index.html"; writes "OK" on standard error at the end. Fails with the database error,
// "not found", "not download finish" (nothing reached the sink then), the sink's errors or the
// error of reading a picture file. The calling thread.
platform::Result<void> exportComicDownloadFetch(App& app, std::string_view comic_id,
                                                const EntrySink& sink);

// The viewer page of a package, the same bytes in every one.
std::string_view ViewerPage();

// ---- shared by the exports ----

// The download `comic_id`; fails with the database error or "not found", and with
// "not download finish" when `require_finished` and it is not finished.
enum class Finished { kRequired, kNotRequired };
platform::Result<comic_center::ComicDownload> LookUpExportComic(App& app, std::string_view comic_id,
                                                                Finished finished);
// The same over the library `store` alone, for callers that hold no App (the LAN server).
platform::Result<comic_center::ComicDownload> LookUpExportComic(comic_center::Store& store,
                                                                std::string_view comic_id,
                                                                Finished finished);

// The export time stamp of the local time now: "2024_03_09_07_05_02", with ".05" or ".5" for
// the milliseconds when they are not zero (truncated, trailing zeros dropped).
std::string ExportStamp();
// The same for the given local calendar time and milliseconds (0 to 999).
std::string ExportStamp(int year, int month, int day, int hour, int minute, int second, int millis);

// The output name: ReasonableFileName(`name` trimmed of Unicode white space) + `named_suffix`
// when `name` holds more than white space, else ReasonableFileName(`title`) + "-" + stamp +
// `stamped_suffix`.
std::string OutputName(std::string_view name, std::string_view title, std::string_view named_suffix,
                       std::string_view stamped_suffix);

// Sends the export progress event of one picture.
void SendPictureProgress(App& app, int32_t ep_order, int32_t rank);

// Writes one diagnostic line on standard error.
void ExportDiagnostic(std::string_view line);

// `error` with every mention of the temporary path `temporary` in its message turned into
// `final_path`: the temporary name means nothing to the user and is gone by the time they read it.
platform::Error NamingOutput(platform::Error error, const std::string& temporary,
                             const std::string& final_path);

// The existence rule: fails with the test's error, or "exists" when something is at `path`.
platform::Result<void> CheckOutputFree(const std::string& path);

// A file or folder being written under a temporary name beside its final path. Commit puts it on
// the disk and renames it to the final path, refusing to replace anything there ("exists");
// destroying it uncommitted removes what was written. The files of a folder are written with
// platform::ReplaceFileDurably. Errors name the final path. Creating one first removes, from the
// folder of its final path, the temporary files and folders of outputs whose writer is gone (a
// process killed midway): those no writer holds locked and unchanged for a minute, or, where the
// file system keeps no locks, those older than a day. Not thread-safe.
class PendingOutput {
 public:
  enum class Kind { kFile, kFolder };

  // Creates the temporary file (permission bits `file_mode` less the creation mask) or folder
  // (0700) beside `final_path`. Fails with the system's error.
  static platform::Result<PendingOutput> Create(const std::string& final_path, Kind kind,
                                                mode_t file_mode = 0666);

  PendingOutput(PendingOutput&& other) noexcept;
  PendingOutput& operator=(PendingOutput&&) = delete;
  ~PendingOutput();

  // Where to write meanwhile.
  const std::string& temporary_path() const { return temporary_path_; }
  // The file's sink (kFile only); Commit closes it.
  platform::FileSink& file() { return *sink_; }

  // Flushes and syncs the file and renames the output to its final path.
  platform::Result<void> Commit();
  // Commit that replaces a file already at the final path.
  platform::Result<void> CommitReplacing();

 private:
  PendingOutput(std::string final_path, std::string temporary_path, Kind kind);
  platform::Result<void> Finish(platform::Replace replace);

  std::string final_path_;
  std::string temporary_path_;
  Kind kind_;
  std::optional<platform::PendingFile> pending_file_;
  std::optional<platform::FileSink> sink_;
  platform::UniqueFd folder_lock_;  // kFolder: held while the folder is being written
  bool done_ = false;
};

}  // namespace tovaki
