// The picture exports of a download: the package unpacked into a folder (pictures named with their
// format's extension, so the viewer page opens straight from it), the same for a download still
// under way, the bare ZIP of the picture files, and one image re-encoded as a JPEG of quality 100.
//
// The comic exports copy the stored bytes unchanged; only convertImageToJPEG100 transcodes. Every
// output is written under a temporary name beside its final one and renamed when complete. Each
// runs on the calling thread.
#pragma once

#include <string>

#include "platform/base/result.h"
#include "platform/data/record.h"
#include "tovaki/export_package.h"

namespace tovaki {

class App;

// One image to re-encode: the source file and the target folder.
struct ConvertImageParams {
  std::string path;
  std::string dir;
  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{Field{"path", "", &ConvertImageParams::path},
                      Field{"dir", "", &ConvertImageParams::dir}};
  }
};

// Writes the finished download as the folder `dir`/<name> ("pictures/%04d_%04d.<format>", "logo",
// "data.js", "index.html"). A picture file that cannot be read leaves an empty file under its
// name. Fails with the database's error, "not found", "not download finish", "exists" or the file
// system's.
platform::Result<void> exportComicDownloadToJPG(App& app, const ExportComicParams& params);

// exportComicDownloadToJPG for a download that may be unfinished: only pictures marked downloaded
// get a file, every picture is listed in the manifest.
platform::Result<void> exportComicJpegsEvenNotFinish(App& app, const ExportComicParams& params);

// Writes the picture files of the finished download as top-level entries "%04d_%04d.<format>" of
// the ZIP `dir`/<name>.bare.zip (without a name: <title>-<stamp>.zip). The outcome's text is the
// path, kept with the failures "exists" and of creating the file; any other failure, a missing
// picture included, comes with an empty text.
ExportOutcome exportComicDownloadJpegZip(App& app, const ExportComicParams& params);

// Decodes the image at `path` (JPEG, PNG, GIF or WebP) and writes it as a JPEG of quality 100 to
// `dir`/<last element of path>.jpg, replacing a file of that name. Pictures past the decoders'
// pixel bound (1 GiB of RGBA, about 16,384 x 16,384) fail before their pixels are allocated.
// Fails with the file system's, the decoder's or the encoder's error.
platform::Result<void> convertImageToJPEG100(const ConvertImageParams& params);

// The output name of convertImageToJPEG100 for `path`: its last element (trailing slashes
// ignored; "." for an empty path, "/" for only slashes) followed by ".jpg".
std::string ConvertedImageName(std::string_view path);

}  // namespace tovaki
