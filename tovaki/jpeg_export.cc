/*
 * Turns stored downloads into picture exports and re-encodes single images. The two folder exports
 * share ExportFolder and differ just in whether an unfinished download is accepted and which
 * pictures get a file; the ZIP export goes through WriteBareZip instead. Both paths look the comic
 * up, derive the output name, refuse an output that exists, create a pending one, fill it from the
 * episode and picture rows, and commit last, so that an early return publishes nothing under the
 * final name. The image conversion also commits last, but replaces an existing file.
 */
#include "tovaki/jpeg_export.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/archive/zip_writer.h"
#include "platform/base/file.h"
#include "platform/base/path.h"
#include "platform/image/image.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/download_files.h"

namespace tovaki {
namespace {

using platform::Result;

// kStoredOnly goes by the download_finished mark of the picture's row, not by whether its file is
// on disk.
enum class Pictures { kAll, kStoredOnly };

Result<void> ExportFolder(App& app, const ExportComicParams& params, Finished finished,
                          Pictures pictures_written) {
  ExportDiagnostic(fmt::format("导出 {} 到 {}", params.comic_id, params.dir));
  comic_center::ComicDownload comic = TRY(LookUpExportComic(app, params.comic_id, finished));
  std::string folder =
      platform::JoinPath({params.dir, OutputName(params.name, comic.title, "", "")});
  ExportDiagnostic(fmt::format("DIR : {}", folder));
  // Refused here, before any picture is copied, so that a taken name costs no work.
  TRY(CheckOutputFree(folder));
  PendingOutput output = TRY(PendingOutput::Create(folder, PendingOutput::Kind::kFolder));
  const std::string& root = output.temporary_path();
  // Errors name the files by the folder they are written for: the temporary one goes with them.
  const auto named = [&](Result<void> done) -> Result<void> {
    if (!done) return platform::Fail(NamingOutput(done.error(), root, folder));
    return {};
  };
  const auto write = [&](const std::string& relative, std::span<const uint8_t> bytes) {
    return named(platform::ReplaceFileDurably(root + "/" + relative, bytes, 0600));
  };
  TRY(named(MakeOneFolder(root + "/pictures")));
  JsonComicDownload manifest;
  // Assigning through the base reference copies just the database columns; ep_list stays empty and
  // is filled by the loop below. The episode and picture entries are built the same way.
  static_cast<comic_center::ComicDownload&>(manifest) = comic;
  auto episodes = TRY(comic_center::ListDownloadEpByComicId(app.comic_center(), comic.id));
  for (const auto& episode : episodes) {
    JsonComicDownloadEp listed;
    static_cast<comic_center::ComicDownloadEp&>(listed) = episode;
    auto pictures = TRY(comic_center::ListDownloadPictureByEpId(app.comic_center(), episode.id));
    for (const auto& picture : pictures) {
      // Episode 2, rank 5, format "jpeg" gives "pictures/0002_0005.jpeg". The padding makes names
      // sort in reading order up to 9999; a larger number is written in full, not cut.
      std::string relative = fmt::format("pictures/{:04d}_{:04d}.{}", episode.ep_order,
                                         picture.rank_in_ep, picture.format);
      // Sent before the test below, so pictures that get no file still count as progress.
      SendPictureProgress(app, episode.ep_order, picture.rank_in_ep);
      if (pictures_written == Pictures::kAll || picture.download_finished) {
        // The format ends the name of the file about to be written, so it is checked before the
        // name reaches the disk.
        TRY(CheckPictureFormat(picture.format));
        // A source that cannot be read leaves its file empty, and the export goes on.
        auto bytes = ReadFileBytes(downloadPath(app, picture.local_path));
        TRY(write(relative, bytes ? std::span<const uint8_t>(*bytes) : std::span<const uint8_t>()));
      }
      JsonComicDownloadPicture entry;
      static_cast<comic_center::ComicDownloadPicture&>(entry) = picture;
      // Set for pictures without a file too, and relative to the export folder. The move has to
      // come after write, which still needs the name.
      entry.src_path = std::move(relative);
      listed.picture_list.push_back(std::move(entry));
    }
    manifest.ep_list.push_back(std::move(listed));
  }
  if (!comic.thumb_local_path.empty()) {
    // The cover is optional: one that cannot be read is left out, while a failure to write it ends
    // the export.
    if (auto logo = ReadFileBytes(downloadPath(app, comic.thumb_local_path))) {
      TRY(write("logo", *logo));
    }
  }
  // A script that assigns the manifest to "data", not bare JSON. It is built after the loop
  // because it holds each src_path set there.
  std::string data = "data = " + platform::ToJson(manifest);
  TRY(write("data.js", {reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
  std::string_view page = ViewerPage();
  TRY(write("index.html", {reinterpret_cast<const uint8_t*>(page.data()), page.size()}));
  TRY(output.Commit());
  ExportDiagnostic("OK");
  return {};
}

// Stricter than ExportFolder: a picture that cannot be read ends the export instead of leaving an
// empty file. Close is part of the result because it completes the archive.
Result<void> WriteBareZip(App& app, const comic_center::ComicDownload& comic,
                          platform::ZipWriter& zip) {
  auto episodes = TRY(comic_center::ListDownloadEpByComicId(app.comic_center(), comic.id));
  for (const auto& episode : episodes) {
    auto pictures = TRY(comic_center::ListDownloadPictureByEpId(app.comic_center(), episode.id));
    for (const auto& picture : pictures) {
      SendPictureProgress(app, episode.ep_order, picture.rank_in_ep);
      TRY(CheckPictureFormat(picture.format));
      platform::ByteSink* entry = TRY(zip.Begin(
          fmt::format("{:04d}_{:04d}.{}", episode.ep_order, picture.rank_in_ep, picture.format),
          platform::Compression::Deflate(platform::kDeflateStoredBlocks)));
      // The entry is already open when the source is read, so a failed read leaves it unfinished;
      // the caller then returns without committing the output.
      TRY(entry->Write(TRY(ReadFileBytes(downloadPath(app, picture.local_path)))));
    }
  }
  return zip.Close();
}

}  // namespace

Result<void> exportComicDownloadToJPG(App& app, const ExportComicParams& params) {
  return ExportFolder(app, params, Finished::kRequired, Pictures::kAll);
}

Result<void> exportComicJpegsEvenNotFinish(App& app, const ExportComicParams& params) {
  return ExportFolder(app, params, Finished::kNotRequired, Pictures::kStoredOnly);
}

// The error travels inside the outcome, in some cases beside the path, so each step is checked by
// hand where the folder exports use TRY.
ExportOutcome exportComicDownloadJpegZip(App& app, const ExportComicParams& params) {
  ExportDiagnostic(fmt::format("导出 {} 到 {}", params.comic_id, params.dir));
  auto comic = LookUpExportComic(app, params.comic_id, Finished::kRequired);
  if (!comic) return {"", comic.error()};
  std::string path =
      platform::JoinPath({params.dir, OutputName(params.name, comic->title, ".bare.zip", ".zip")});
  if (auto free = CheckOutputFree(path); !free) return {path, free.error()};
  ExportDiagnostic(fmt::format("ZIP : {}", path));
  auto output = PendingOutput::Create(path, PendingOutput::Kind::kFile);
  if (!output) return {path, output.error()};
  // The writer writes into the pending file, so WriteBareZip must have closed it before Commit
  // below.
  platform::ZipWriter zip(output->file());
  if (auto written = WriteBareZip(app, *comic, zip); !written) return {"", written.error()};
  if (auto committed = output->Commit(); !committed) return {"", committed.error()};
  return {path, std::nullopt};
}

// The old extension is kept: for "/a/b.png//" the trailing slashes are trimmed to "/a/b.png", the
// last slash is at 2, and the result is "b.png.jpg".
std::string ConvertedImageName(std::string_view path) {
  if (path.empty()) return "..jpg";
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/.jpg";
  std::string_view trimmed = path.substr(0, end + 1);
  size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1)) +
         ".jpg";
}

Result<void> convertImageToJPEG100(const ConvertImageParams& params) {
  auto bytes = TRY(ReadFileBytes(params.path));
  platform::Image image = TRY(platform::DecodeToRgba(bytes));
  auto encoded = TRY(platform::EncodeJpeg(image, 100));
  std::string name = ConvertedImageName(params.path);
  // The name comes from the caller's path, so it is checked before it is joined to the target
  // folder.
  if (!IsSafePathElement(name)) {
    return platform::Failf(platform::ErrorKind::kInvalidInput, "unsafe file name : {}", name);
  }
  std::string path = platform::JoinPath({params.dir, name});
  // Written beside the target and renamed over it, so a failure never leaves half a picture.
  PendingOutput output = TRY(PendingOutput::Create(path, PendingOutput::Kind::kFile));
  TRY(output.file().Write(encoded));
  return output.CommitReplacing();
}

}  // namespace tovaki
