/*
 * Exports a downloaded comic as one archive file, in three forms: a ZIP of the files that
 * exportComicDownloadFetch gathers, a ZIP holding one CBZ per episode plus a JSON manifest, or a
 * single CBZ laid out by PlanComicCbz. Each export looks the comic up first, checks that the
 * output path is free and only then creates a PendingOutput, into which the archive is streamed.
 * Commit runs only after the archive has been written and closed without error, so any earlier
 * failure returns with the output uncommitted.
 */
#include "tovaki/cbz.h"

#include <fmt/format.h>

#include "platform/archive/zip_writer.h"
#include "platform/base/path.h"
#include "tovaki/app.h"
#include "tovaki/cbz_comic.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/download_files.h"

namespace tovaki {
namespace {

using platform::Compression;
using platform::Result;

// Pictures are compressed already: stored Deflate blocks cost no time and still read as method 8.
constexpr Compression kPictureEntry = Compression::Deflate(platform::kDeflateStoredBlocks);
constexpr Compression kTextEntry = Compression::Deflate(platform::kDeflateDefaultLevel);

// `text` is the output path once that is known, and empty when the comic lookup fails before a
// path exists.
ExportOutcome Failed(std::string text, platform::Error error) {
  return ExportOutcome{std::move(text), std::move(error)};
}

// Writes one episode's CBZ into `stream`; the pictures written go to `episode.picture_list`. The
// first picture that fails, and a CBZ that cannot be closed, fail the export.
Result<void> WriteEpisodeCbz(App& app, platform::ByteSink& stream,
                             const std::vector<comic_center::ComicDownloadPicture>& pictures,
                             ZipCbzsEp& episode) {
  // This archive is nested: its bytes go straight into the sink the caller opened, so an episode's
  // CBZ is never assembled in memory or in a file of its own.
  platform::ZipWriter cbz(stream);
  for (const auto& picture : pictures) {
    // Zero padding keeps name order equal to page order up to 9999: rank 7 with format "jpg" gives
    // "0007.jpg", which sorts before "0010.jpg".
    std::string name = fmt::format("{:04d}.{}", picture.rank_in_ep, picture.format);
    SendPictureProgress(app, episode.ep_order, picture.rank_in_ep);
    platform::ByteSink* entry = TRY(cbz.Begin(name, kPictureEntry));
    TRY(entry->Write(TRY(ReadFileBytes(downloadPath(app, picture.local_path)))));
    ZipCbzsPicture written;
    // Assigns only the base part, the library's record; the name inside the CBZ is added
    // separately.
    static_cast<comic_center::ComicDownloadPicture&>(written) = picture;
    written.picture_name = std::move(name);
    episode.picture_list.push_back(std::move(written));
  }
  return cbz.Close();
}

}  // namespace

// The whole name must match, case included: "data.js" is deflated, while a name such as
// "a/data.js" gets the stored blocks used for pictures.
Compression PackageEntryCompression(std::string_view name) {
  return name == "data.js" || name == "index.html" ? kTextEntry : kPictureEntry;
}

ExportOutcome exportComicDownload(App& app, const ExportComicParams& params) {
  ExportDiagnostic(fmt::format("导出 {} 到 {}", params.comic_id, params.dir));
  auto comic = LookUpExportComic(app, params.comic_id, Finished::kRequired);
  if (!comic) return Failed("", comic.error());
  std::string path =
      platform::JoinPath({params.dir, OutputName(params.name, comic->title, ".zip", ".zip")});
  if (auto free = CheckOutputFree(path); !free) return Failed(path, free.error());
  ExportDiagnostic(fmt::format("ZIP : {}", path));
  auto output = PendingOutput::Create(path, PendingOutput::Kind::kFile);
  if (!output) return Failed(path, output.error());
  platform::ZipWriter zip(output->file());
  // The callback opens one entry per gathered file and hands back its sink; the size argument is
  // not needed here.
  auto gathered =
      exportComicDownloadFetch(app, comic->id, [&zip](const std::string& name, int64_t) {
        return zip.Begin(name, PackageEntryCompression(name));
      });
  if (!gathered) return Failed(path, gathered.error());
  // Closing writes the ZIP's central directory, without which readers cannot list the entries, so
  // it has to succeed before Commit.
  if (auto closed = zip.Close(); !closed) return Failed(path, closed.error());
  if (auto committed = output->Commit(); !committed) return Failed(path, committed.error());
  return ExportOutcome{path, std::nullopt};
}

void exportAnyComicDownloadsToZip(App& app, const ExportComicsParams& params) {
  // Outcomes are dropped, so a comic that fails does not stop the ones after it.
  for (const auto& id : params.comic_ids) {
    (void)exportComicDownload(app, ExportComicParams{id, params.dir, ""});
  }
}

// Returns the file name without `params.dir`, whereas exportComicDownloadToCbz returns the joined
// path.
Result<std::string> exportComicDownloadToCbzsZip(App& app, const ExportComicParams& params) {
  ExportDiagnostic(fmt::format("导出 {} 到 {}", params.comic_id, params.dir));
  comic_center::ComicDownload comic =
      TRY(LookUpExportComic(app, params.comic_id, Finished::kRequired));
  std::string name = OutputName(params.name, comic.title, ".cbzs.zip", ".cbzs.zip");
  std::string path = platform::JoinPath({params.dir, name});
  TRY(CheckOutputFree(path));
  ExportDiagnostic(fmt::format("ZIP : {}", path));
  PendingOutput output = TRY(PendingOutput::Create(path, PendingOutput::Kind::kFile));
  platform::ZipWriter zip(output.file());
  ZipCbzs manifest;
  static_cast<comic_center::ComicDownload&>(manifest) = comic;
  auto episodes = TRY(comic_center::ListDownloadEpByComicId(app.comic_center(), comic.id));
  for (const auto& episode : episodes) {
    auto pictures = TRY(comic_center::ListDownloadPictureByEpId(app.comic_center(), episode.id));
    // The format ends an entry name.
    for (const auto& picture : pictures) TRY(CheckPictureFormat(picture.format));
    ZipCbzsEp listed;
    static_cast<comic_center::ComicDownloadEp&>(listed) = episode;
    // Episode order 3 becomes "0003.cbz"; the manifest records the same name.
    listed.cbz_name = fmt::format("{:04d}.cbz", episode.ep_order);
    platform::ByteSink* entry = TRY(zip.Begin(listed.cbz_name, kPictureEntry));
    TRY(WriteEpisodeCbz(app, *entry, pictures, listed));
    // Moved only after WriteEpisodeCbz has filled its picture list.
    manifest.ep_list.push_back(std::move(listed));
  }
  if (!comic.thumb_local_path.empty()) {
    TRY(CheckCoverFormat(comic.thumb_format));
    std::string thumb = fmt::format("thumb.{}", comic.thumb_format);
    platform::ByteSink* entry = TRY(zip.Begin(thumb, kPictureEntry));
    TRY(entry->Write(TRY(ReadFileBytes(downloadPath(app, comic.thumb_local_path)))));
    manifest.thumb_name = std::move(thumb);
  }
  // Written last because it lists the episodes, pictures and cover name collected while the other
  // entries were written.
  platform::ByteSink* entry = TRY(zip.Begin("z-cbzs-zip.json", kTextEntry));
  TRY(entry->Write(platform::ToJson(manifest)));
  TRY(zip.Close());
  TRY(output.Commit());
  return name;
}

Result<std::string> exportComicDownloadToCbz(App& app, const ExportComicParams& params) {
  ExportDiagnostic(fmt::format("导出 {} 到 {}", params.comic_id, params.dir));
  // Planning comes before the output is created, so a comic that cannot be planned returns its
  // error with no output begun.
  CbzPlan plan = TRY(PlanComicCbz(app, params.comic_id));
  std::string path =
      platform::JoinPath({params.dir, OutputName(params.name, plan.comic.title, ".cbz", ".cbz")});
  TRY(CheckOutputFree(path));
  ExportDiagnostic(fmt::format("ZIP : {}", path));
  PendingOutput output = TRY(PendingOutput::Create(path, PendingOutput::Kind::kFile));
  TRY(WriteComicCbz(plan, output.file(), [&app](const CbzEntry& picture) {
    SendPictureProgress(app, picture.ep_order, picture.rank_in_ep);
  }));
  TRY(output.Commit());
  return path;
}

}  // namespace tovaki
