// The download operations other areas share with the download methods.
#pragma once

#include "tovaki/database/comic_center/records.h"

namespace tovaki {

class App;

// Fetches the cover of `comic` (from the remote image cache, else from its image server without
// caching it) under the per-image lock of its key, writes it to `<comic id>/logo` in the download
// folder and records its size, format, dimensions and relative path both in the database and in
// `comic`. A failure is written to standard error and leaves `comic` as it was; nothing retries
// it. Any thread.
void downloadComicLogo(App& app, comic_center::ComicDownload& comic);

}  // namespace tovaki
