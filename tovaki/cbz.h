// The ZIP exports of a finished download: the package ZIP (the comic package as ZIP entries), the
// batch of package ZIPs, the CBZS ZIP (one CBZ per episode, the cover and a manifest of its own,
// "z-cbzs-zip.json", last) and the CBZ of the whole comic with its "ComicInfo.xml"
// (tovaki/cbz_comic.h).
//
// Every output is written under a temporary name in the target folder and renamed to its final
// name only when complete, so a failed or interrupted export leaves nothing under that name.
// Each runs on the calling thread; nothing is shared between calls.
#pragma once

#include <string>
#include <vector>

#include "platform/archive/zip_writer.h"
#include "platform/data/record.h"
#include "tovaki/export_package.h"

namespace tovaki {

class App;

// A picture of the CBZS manifest with its entry name inside its CBZ.
struct ZipCbzsPicture : comic_center::ComicDownloadPicture {
  std::string picture_name;
  static constexpr auto Fields() {
    return std::tuple_cat(
        comic_center::ComicDownloadPicture::Fields(),
        std::tuple{platform::Field{"pictureName", "", &ZipCbzsPicture::picture_name}});
  }
};

// An episode of the CBZS manifest with its CBZ's entry name and the pictures written into it.
struct ZipCbzsEp : comic_center::ComicDownloadEp {
  std::string cbz_name;
  std::vector<ZipCbzsPicture> picture_list;
  static constexpr auto Fields() {
    return std::tuple_cat(comic_center::ComicDownloadEp::Fields(),
                          std::tuple{platform::Field{"cbzName", "", &ZipCbzsEp::cbz_name},
                                     platform::Field{"pictureList", "", &ZipCbzsEp::picture_list}});
  }
};

// The CBZS manifest.
struct ZipCbzs : comic_center::ComicDownload {
  std::vector<ZipCbzsEp> ep_list;
  std::string thumb_name;
  static constexpr auto Fields() {
    return std::tuple_cat(comic_center::ComicDownload::Fields(),
                          std::tuple{platform::Field{"epList", "", &ZipCbzs::ep_list},
                                     platform::Field{"thumbName", "", &ZipCbzs::thumb_name}});
  }
};

// How a package ZIP stores the entry `name`: the manifest and the viewer page deflated, the
// pictures and the cover (compressed already) in stored Deflate blocks.
platform::Compression PackageEntryCompression(std::string_view name);

// Writes the finished download `comicId` as the package ZIP `dir`/<name>.zip. The outcome's text
// is the output path, also with the failures "exists", of creating the file and of gathering;
// other failures are the database's, "not found" and "not download finish".
ExportOutcome exportComicDownload(App& app, const ExportComicParams& params);

// exportComicDownload for each id in turn with an empty name; every failure is passed over.
void exportAnyComicDownloadsToZip(App& app, const ExportComicsParams& params);

// Writes the finished download as the CBZS ZIP `dir`/<name>.cbzs.zip; answers the output's file
// name alone. A picture that cannot be read ends its episode's CBZ there, unreported; a cover
// that cannot be read fails the export. Failures: the database's, "not found",
// "not download finish", "exists" and the file system's.
platform::Result<std::string> exportComicDownloadToCbzsZip(App& app,
                                                           const ExportComicParams& params);

// Writes the finished download `comicId` as the CBZ `dir`/<name>.cbz ("ComicInfo.xml", then the
// pictures stored in reading order), sending the export event of each picture; answers the
// output path. Failures: the database's, "not found", "not download finish", the planning's,
// "exists" and the file system's; nothing is left under the output name then.
platform::Result<std::string> exportComicDownloadToCbz(App& app, const ExportComicParams& params);

}  // namespace tovaki
