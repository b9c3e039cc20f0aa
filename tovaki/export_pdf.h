// The PDF exports of a download: the stored pictures as pages of their own size, either the whole
// comic in one document or one document per episode in a folder. Neither needs the download to
// be finished; pictures not stored yet get no page. Every document is written under a temporary
// name beside its final one and renamed when complete. Each runs on the calling thread.
#pragma once

#include <functional>
#include <string>

#include "platform/base/result.h"
#include "platform/pdf/pdf_writer.h"
#include "tovaki/database/comic_center/records.h"
#include "tovaki/export_package.h"

namespace tovaki {

class App;

// Adds to `document` one page per picture of `episode` marked downloaded (ascending rank, the
// progress event before each), of the picture's width x height points (A4 when the record does
// not know its size), covered by the picture: a "jpg" or "jpeg" file (any case) embedded
// unchanged, any other format decoded and embedded as a JPEG of quality 75. Fails with the
// database's, the file system's, the decoder's or the writer's error.
platform::Result<void> AddEpisodePages(App& app, platform::pdf::Writer& document,
                                       const comic_center::ComicDownloadEp& episode);

// Writes the document `path` under a temporary name, with the pages `add_pages` adds, and renames
// it to `path` when complete; a failure leaves nothing under `path`. Errors name `path`.
platform::Result<void> WritePdf(
    const std::string& path,
    const std::function<platform::Result<void>(platform::pdf::Writer&)>& add_pages);

// Writes every stored picture of the download as the PDF `dir`/<name> (the name used as given,
// made safe; without one <title>-<stamp>.pdf), creating `dir` (one level) when missing. Fails
// with the database's error, "not found", "exists" or the errors of AddEpisodePages and WritePdf.
platform::Result<void> exportComicDownloadToPDF(App& app, const ExportComicParams& params);

// Writes one PDF "%04d.pdf" (ep order) per episode into the folder `dir`/<name or title, or the
// comic id where neither can be one path element ("..", empty)>, created with its parents, skipping
// episode files that exist already. Fails with the database's error, "not found", the existence
// test's error or the first episode's failure; the episodes written before it stay.
platform::Result<void> exportComicDownloadToPDFFolder(App& app, const ExportComicParams& params);

}  // namespace tovaki
