// Exports of downloaded comics. This file holds download-and-export: while the download worker
// stores pictures, each one is also written under readable names into the folder the setting
// `downloadAndExportPath` names.
//
// Layout under that folder F:
//   F/<title>/<ep order as %02d> - <episode title>/<rank as %03d>.<extension>
//   F/<title>/logo.<extension>, once the comic is complete
// where titles pass through ReasonableFileName and the extension is the format name with "jpeg"
// written as "jpg".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tovaki/database/comic_center/records.h"

namespace tovaki {

class App;

// Writes `bytes`, the stored bytes of `picture` whose decoding named `format`, into the
// download-and-export folder, replacing a file of the same name. Does nothing when the setting is
// empty or not a folder. Never fails: any failure skips this one write. Any thread; pictures of
// one episode go to distinct files.
void downloadAndExport(App& app, const comic_center::ComicDownload& comic,
                       const comic_center::ComicDownloadEp& episode,
                       const comic_center::ComicDownloadPicture& picture,
                       std::span<const uint8_t> bytes, std::string_view format);

// Copies the stored cover of `comic` (`<comic id>/logo` in the download folder) into the comic's
// download-and-export folder as "logo.<extension>". Does nothing when the setting is empty or not
// a folder, or when the cover is missing or does not decode. Never fails. Any thread.
void downloadAndExportLogo(App& app, const comic_center::ComicDownload& comic);

}  // namespace tovaki
