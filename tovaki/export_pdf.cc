/*
 * Turns a download's stored pictures into PDF pages. The whole-comic export settles the output
 * path, then hands WritePdf a callback; WritePdf owns the temporary file, opens a document on it
 * and calls back for the pages, which AddEpisodePages draws one episode at a time. The first error
 * ends the run before the rename.
 */
#include "tovaki/export_pdf.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/base/path.h"
#include "platform/image/image.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/download_files.h"
#include "tovaki/utils/file.h"

namespace tovaki {
namespace {

using platform::Result;

bool IsJpegFormat(std::string format) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::ranges::transform(format, format.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return format == "jpg" || format == "jpeg";
}

}  // namespace

Result<void> AddEpisodePages(App& app, platform::pdf::Writer& document,
                             const comic_center::ComicDownloadEp& episode) {
  auto pictures = TRY(comic_center::ListDownloadPictureByEpId(app.comic_center(), episode.id));
  for (const auto& picture : pictures) {
    if (!picture.download_finished) continue;
    SendPictureProgress(app, episode.ep_order, picture.rank_in_ep);
    platform::pdf::PageSize size = platform::pdf::kA4;
    // Both sides must be known: a record of 800 x 0 keeps the whole A4 size.
    if (picture.width > 0 && picture.height > 0)
      size = {double(picture.width), double(picture.height)};
    TRY(document.AddPage(size));
    std::string file = downloadPath(app, picture.local_path);
    if (IsJpegFormat(picture.format)) {
      TRY(document.DrawJpegFile(file, size.width, size.height));
    } else {
      platform::Image image = TRY(platform::DecodeToRgba(TRY(ReadFileBytes(file))));
      TRY(document.DrawImage(image, size.width, size.height));
    }
  }
  return {};
}

Result<void> WritePdf(const std::string& path,
                      const std::function<Result<void>(platform::pdf::Writer&)>& add_pages) {
  PendingOutput output = TRY(PendingOutput::Create(path, PendingOutput::Kind::kFile));
  const std::string& temporary = output.temporary_path();
  // Gathering every step in one lambda lets a single place reword their errors, and destroys the
  // writer before Commit renames its file.
  auto written = [&]() -> Result<void> {
    platform::pdf::Writer document = TRY(platform::pdf::Writer::Create(temporary));
    TRY(add_pages(document));
    return document.Finish();
  }();
  if (!written) return std::unexpected(NamingOutput(written.error(), temporary, path));
  return output.Commit();
}

Result<void> exportComicDownloadToPDF(App& app, const ExportComicParams& params) {
  ExportDiagnostic(fmt::format("导出 {} 到 {}", params.comic_id, params.dir));
  comic_center::ComicDownload comic =
      TRY(LookUpExportComic(app, params.comic_id, Finished::kNotRequired));
  // A name of "a.pdf" stays as it is, since its suffix is empty; only the title form gains ".pdf".
  std::string path =
      platform::JoinPath({params.dir, OutputName(params.name, comic.title, "", ".pdf")});
  ExportDiagnostic(fmt::format("PDF : {}", path));
  // Checked before any page is drawn, to fail early; Commit refuses again if something appears
  // there meanwhile.
  TRY(CheckOutputFree(path));
  // The temporary document lives beside its final name, so the folder comes first.
  if (!params.dir.empty()) TRY(MakeOneFolder(params.dir));
  auto episodes = TRY(comic_center::ListDownloadEpByComicId(app.comic_center(), comic.id));
  // Capturing by reference works because WritePdf runs the callback before it returns.
  return WritePdf(path, [&](platform::pdf::Writer& document) -> Result<void> {
    for (const auto& episode : episodes) TRY(AddEpisodePages(app, document, episode));
    return {};
  });
}

}  // namespace tovaki
