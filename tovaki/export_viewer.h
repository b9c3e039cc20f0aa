// The page every comic package carries as "index.html": opened from the unpacked package in a
// browser, it reads the manifest that "data.js" defines as the global `data` and shows the logo,
// the title, the episodes and, for the chosen one, its pictures (the entries "logo" and each
// picture's `srcPath`).
#pragma once

#include <string_view>

namespace tovaki {

// The page's bytes (UTF-8 HTML), the same in every package; valid for the whole run.
// Thread-safe.
std::string_view ExportViewerPage();

}  // namespace tovaki
