// The embedded page files: everything under tovaki/interface/static/, the browser libraries and
// the icon (tovaki/CMakeLists.txt).
#include <span>
#include <string>
#include <string_view>

#include "tovaki/interface/routes.h"
#include "tovaki/utils/embedded_file.h"

namespace tovaki::interface {

// Made by the build.
std::span<const EmbeddedFile> EmbeddedInterfaceFiles();

namespace {

std::string_view TypeOf(std::string_view name) {
  struct Known {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Known kKnown[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Known& known : kKnown) {
    if (name.ends_with(known.extension)) return known.type;
  }
  return "application/octet-stream";
}

}  // namespace

platform::http::ServerResponse PageFile(const platform::http::ServerRequest& request) {
  std::string_view path = request.path;
  if (path == "/") path = "/index.html";
  std::string_view name = path.substr(1);
  // The pages' own addresses (no extension in their last element) all load the shell, which
  // routes by the address itself.
  if (name.substr(name.rfind('/') + 1).find('.') == std::string_view::npos) name = "index.html";
  for (const EmbeddedFile& file : EmbeddedInterfaceFiles()) {
    if (file.name != name) continue;
    platform::http::ServerResponse response;
    response.headers.emplace_back("Content-Type", std::string(TypeOf(name)));
    // Pages come with the program: a new build must reach the browser at once.
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.body = std::string(file.bytes);
    return response;
  }
  return MessageReply(404, "no such page");
}

}  // namespace tovaki::interface
