/*
 * Mirrors downloaded pictures and covers into a folder tree named after titles, as a side copy
 * whose failures are dropped. Both entry points resolve the target folder first or midway, make
 * the comic folder, and hand the bytes to WriteInto; pictures add an episode folder between. The
 * helpers report a missing folder as an empty optional, and each caller then returns without a
 * word. No state is kept here between calls.
 */
#include "tovaki/export.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/image/image.h"
#include "tovaki/app.h"
#include "tovaki/download_files.h"
#include "tovaki/utils/file.h"

namespace tovaki {
namespace {

using comic_center::ComicDownload;
using comic_center::ComicDownloadEp;
using comic_center::ComicDownloadPicture;

bool IsFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// `parent` joined with `name`, created when it does not exist; none when `name` cannot be one
// path element (a title of "." or "..") or the folder cannot be examined or made.
std::optional<std::string> EnsureFolder(const std::string& parent, const std::string& name) {
  // Titles come from outside, so the name is checked before it is joined to the path: ".." would
  // otherwise lead out of the parent.
  if (!IsSafePathElement(name)) return std::nullopt;
  std::string folder = parent + "/" + name;
  struct stat info;
  if (::stat(folder.c_str(), &info) == 0) return folder;
  // Only a path that is absent leads to creation. Other stat failures, such as a denied
  // permission, give up here.
  if (errno != ENOENT) return std::nullopt;
  if (!MakeOneFolder(folder)) return std::nullopt;
  return folder;
}

// The export target when it is set and is a folder.
std::optional<std::string> ExportFolder(App& app) {
  std::string folder = app.download_values().DownloadAndExportPath();
  if (folder.empty() || !IsFolder(folder)) return std::nullopt;
  return folder;
}

std::string Extension(std::string_view format) {
  return format == "jpeg" ? std::string("jpg") : std::string(format);
}

void WriteInto(const std::string& folder, const std::string& file_name,
               std::span<const uint8_t> bytes) {
  if (!IsSafePathElement(file_name)) return;
  (void)WriteFileBytes(folder + "/" + file_name, bytes);
}

}  // namespace

void downloadAndExport(App& app, const ComicDownload& comic, const ComicDownloadEp& episode,
                       const ComicDownloadPicture& picture, std::span<const uint8_t> bytes,
                       std::string_view format) {
  auto target = ExportFolder(app);
  if (!target) return;
  auto comic_folder = EnsureFolder(*target, utils::ReasonableFileName(comic.title));
  if (!comic_folder) return;
  // The comic folder must exist before this one is made inside it. Order 3 with title "Start"
  // gives "03 - Start" before ReasonableFileName; order 100 simply takes three digits.
  auto episode_folder = EnsureFolder(
      *comic_folder,
      utils::ReasonableFileName(fmt::format("{:02d} - {}", episode.ep_order, episode.title)));
  if (!episode_folder) return;
  WriteInto(*episode_folder, fmt::format("{:03d}.{}", picture.rank_in_ep, Extension(format)),
            bytes);
}

void downloadAndExportLogo(App& app, const ComicDownload& comic) {
  // The id becomes part of the path read below, so it must be a single path element. An empty
  // setting ends the call before the cover is read and decoded.
  if (app.download_values().DownloadAndExportPath().empty() || !IsSafePathElement(comic.id)) return;
  auto bytes = ReadFileBytes(downloadPath(app, comic.id + "/logo"));
  if (!bytes) return;
  // Decoding serves only to learn the format name for the extension; the bytes written are the
  // stored ones, not re-encoded.
  auto info = platform::DecodeImage(*bytes);
  if (!info) return;
  auto target = ExportFolder(app);
  if (!target) return;
  auto comic_folder = EnsureFolder(*target, utils::ReasonableFileName(comic.title));
  if (!comic_folder) return;
  WriteInto(*comic_folder, fmt::format("logo.{}", Extension(info->format)), *bytes);
}

}  // namespace tovaki
