// The files the LAN reading server serves from the program itself: its own pages and scripts,
// and the browser libraries taken from npm at install time, compiled in by the build.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tovaki::web_server {

// How an embedded file's bytes are kept: as they are served, or gzip-compressed (to be served
// decompressed).
enum class Storage { kPlain, kGzip };

struct StaticFile {
  std::string_view name;          // "static/index.html", "static/vue.global.js.gz", ...
  std::string_view bytes;         // as stored
  Storage storage;                //
  std::string_view content_type;  // of the content as served (decompressed), by the extension
};

// The embedded file `name` ("static/" followed by the file's name, ".gz" included for the
// compressed ones), or nothing when no such file is embedded. The views stay valid for the
// whole run. Thread-safe.
std::optional<StaticFile> FindStaticFile(std::string_view name);

// Every embedded file, the pages first, then the libraries. Thread-safe.
std::vector<StaticFile> StaticFiles();

}  // namespace tovaki::web_server
