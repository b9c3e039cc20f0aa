// The catalogue's acquisition: a comic as one CBZ, built while it is sent. Its entries are
// stored as they are, so its length is known before the first byte and announced.
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/base/path.h"
#include "tovaki/cbz_comic.h"
#include "tovaki/web_server/opds_internal.h"

namespace tovaki::web_server::opds {
namespace {

// The header value naming the file: an ASCII name for every client, the title itself for those
// that read the UTF-8 form.
std::string Disposition(const std::string& title) {
  std::string ascii;
  for (unsigned char c : title) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == ' ';
    ascii += plain ? char(c) : '_';
  }
  if (title.empty()) ascii = "comic";
  return "attachment; filename=\"" + ascii + ".cbz\"; filename*=UTF-8''" +
         EncodeComponent((title.empty() ? "comic" : title) + ".cbz");
}

// A comic the catalogue does not offer, or a picture outside the download folder, is answered as
// a missing file.
bool IsMissing(const platform::Error& error) {
  return error.kind == platform::ErrorKind::kNotFound || error.message == "not download finish" ||
         error.message.starts_with("unsafe picture path : ");
}

// Every picture opens inside the download folder as the resource route opens it, symbolic
// links resolved: a link inside that leads outside sends nothing.
platform::Result<void> CheckInside(const Library& library, const CbzPlan& plan) {
  // The plan's paths are the cleaned folder joined with each picture's stored path.
  const std::string prefix = platform::CleanPath(library.download_folder) + "/";
  for (const CbzEntry& entry : plan.entries) {
    if (!entry.is_picture()) continue;
    if (!entry.source_path.starts_with(prefix)) {
      return platform::Fail(platform::ErrorKind::kNotFound,
                            "unsafe picture path : " + entry.source_path);
    }
    TRY(platform::http::ServedFile::OpenInside(library.download_folder,
                                               entry.source_path.substr(prefix.size() - 1)));
  }
  return {};
}

}  // namespace

ServerResponse Cbz(const Library& library, std::string_view comic_id) {
  if (!IsPathId(comic_id)) return NotFound();
  auto plan = PlanComicCbz(library.store, library.download_folder, comic_id, library.crcs);
  if (plan) {
    if (auto inside = CheckInside(library, *plan); !inside) plan = std::unexpected(inside.error());
  }
  if (!plan) return IsMissing(plan.error()) ? NotFound() : Failure(plan.error());
  auto shared = std::make_shared<const CbzPlan>(std::move(*plan));
  auto stream = std::make_shared<CbzStream>(*shared);
  ServerResponse response;
  response.headers.emplace_back("Content-Type", std::string(kCbzType));
  response.headers.emplace_back("Content-Disposition", Disposition(shared->comic.title));
  response.body = platform::http::SizedBodyStream{
      shared->archive_size, [shared, stream](std::span<char> out) -> platform::Result<size_t> {
        return stream->Read(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
      }};
  return response;
}

}  // namespace tovaki::web_server::opds
