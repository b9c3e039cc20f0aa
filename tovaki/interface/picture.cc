// GET /api/picture: the pictures the pages show, from the picture cache and the downloads only.
#include <array>
#include <string>
#include <string_view>

#include "tovaki/app.h"
#include "tovaki/interface/routes.h"
#include "tovaki/web_server/content_sniff.h"

namespace tovaki::interface {

platform::http::ServerResponse Picture(App& app, const platform::http::ServerRequest& request) {
  std::string path = request.QueryValue("path").value_or("");
  const tovaki::Folders& folders = app.folders();
  for (const std::string* folder : {&folders.remote_image, &folders.download}) {
    std::string prefix = *folder + "/";
    if (!path.starts_with(prefix)) continue;
    // Opened only where its real location, every link resolved, is inside the folder too.
    auto file = platform::http::ServedFile::OpenInside(*folder, path.substr(prefix.size()));
    if (!file) break;
    std::array<char, web_server::kSniffLength> head;
    auto peeked = file->Peek(head);
    if (!peeked) return MessageReply(500, peeked.error().message);
    platform::http::ServerResponse response;
    response.headers.emplace_back(
        "Content-Type",
        std::string(web_server::SniffContentType(std::string_view(head.data(), *peeked))));
    // A cached or downloaded picture never changes under its name.
    response.headers.emplace_back("Cache-Control", "max-age=31536000, immutable");
    response.body = std::move(*file);
    return response;
  }
  return MessageReply(404, "no such picture");
}

}  // namespace tovaki::interface
