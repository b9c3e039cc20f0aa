#include <fmt/format.h>

#include "platform/base/path.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/download_files.h"
#include "tovaki/export_pdf.h"
#include "tovaki/utils/file.h"

namespace tovaki {

platform::Result<void> exportComicDownloadToPDFFolder(App& app, const ExportComicParams& params) {
  ExportDiagnostic(fmt::format("导出 {} 到 {}", params.comic_id, params.dir));
  comic_center::ComicDownload comic =
      TRY(LookUpExportComic(app, params.comic_id, Finished::kNotRequired));
  // The folder keeps the same name from run to run, so it carries no time stamp. It must be one
  // element inside `dir`: a name that cannot be ("..", or empty) gives way to the title, and a
  // title that cannot be to the comic id, which always can.
  bool named = params.name.find_first_not_of(" \t\n\v\f\r") != std::string::npos;
  std::string element = named ? OutputName(params.name, "", "", "") : "";
  if (!IsSafePathElement(element)) element = utils::ReasonableFileName(comic.title);
  if (!IsSafePathElement(element)) element = comic.id;
  std::string folder = platform::JoinPath({params.dir, element});
  // A folder that cannot be made shows in the first document's error.
  (void)utils::MakeFolders(folder);
  auto episodes = TRY(comic_center::ListDownloadEpByComicId(app.comic_center(), comic.id));
  for (const auto& episode : episodes) {
    std::string path = platform::JoinPath({folder, fmt::format("{:04d}.pdf", episode.ep_order)});
    ExportDiagnostic(fmt::format("PDF FILE : {}", path));
    // An episode written by an earlier run stays as it is, so a second run completes the first.
    if (TRY(utils::Exists(path))) continue;
    TRY(WritePdf(path, [&](platform::pdf::Writer& document) {
      return AddEpisodePages(app, document, episode);
    }));
  }
  return {};
}

}  // namespace tovaki
