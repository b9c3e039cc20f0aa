#include "tovaki/web_server/static_files.h"

#include <span>
#include <utility>

#include "tovaki/utils/embedded_file.h"

namespace tovaki::web_server {

// Made by the build from tovaki/web_server/static/ and the npm libraries (tovaki/CMakeLists.txt).
std::span<const EmbeddedFile> EmbeddedStaticFiles();

namespace {

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The served type by the extension of the served content; the two compressed libraries keep the
// type scripts have always been sent with.
std::pair<Storage, std::string_view> Describe(std::string_view name) {
  if (EndsWith(name, ".js.gz")) return {Storage::kGzip, "application/x-javascript; charset=utf-8"};
  if (EndsWith(name, ".html")) return {Storage::kPlain, "text/html; charset=utf-8"};
  if (EndsWith(name, ".js")) return {Storage::kPlain, "text/javascript; charset=utf-8"};
  if (EndsWith(name, ".ico")) return {Storage::kPlain, "image/x-icon"};
  return {Storage::kPlain, "application/octet-stream"};
}

StaticFile Make(const EmbeddedFile& file) {
  auto [storage, type] = Describe(file.name);
  return {file.name, file.bytes, storage, type};
}

}  // namespace

std::optional<StaticFile> FindStaticFile(std::string_view name) {
  for (const EmbeddedFile& file : EmbeddedStaticFiles()) {
    if (file.name == name) return Make(file);
  }
  return std::nullopt;
}

std::vector<StaticFile> StaticFiles() {
  std::vector<StaticFile> files;
  for (const EmbeddedFile& file : EmbeddedStaticFiles()) files.push_back(Make(file));
  return files;
}

}  // namespace tovaki::web_server
