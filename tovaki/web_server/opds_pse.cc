// The catalogue's page stream: one picture of a comic by its place in reading order, as stored
// or shrunk to the width a reader asks for.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/parse.h"
#include "platform/image/image.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/web_server/content_sniff.h"
#include "tovaki/web_server/opds_internal.h"
#include "tovaki/web_server/shrink_slots.h"

namespace tovaki::web_server::opds {
namespace {

namespace cc = comic_center;

// Shrunk pages are read on small screens, where this quality shows no loss.
constexpr int kShrunkQuality = 85;
// Asked widths are rounded up to a multiple of this, so that readers on screens of nearly the same
// size share the shrunk pages kept, and a client cannot make every request a fresh decode.
constexpr int kWidthStep = 100;
// A picture of more pixels is sent as stored: decoding it would take gigabytes.
constexpr uint64_t kMaxShrunkPixels = 64'000'000;
// A file larger than this is sent as stored too, without reading it into memory.
constexpr uint64_t kMaxShrunkFileBytes = 64 << 20;
// How long a shrink waits for a free slot before the answer is 503.
constexpr std::chrono::milliseconds kShrinkWait{5000};
constexpr int kRetryAfterSeconds = 2;

// The width a reader asked for, when it is a positive number, rounded up to the step: readers
// that do not fill in the template send "{maxWidth}" itself, which asks for the picture as stored.
std::optional<int> AskedWidth(const ServerRequest& request) {
  std::optional<std::string> text = request.QueryValue("width");
  if (!text) return std::nullopt;
  auto width = platform::ParseDecimal(*text);
  if (!width || *width < 1 || *width > 1'000'000) return std::nullopt;
  return int((*width + kWidthStep - 1) / kWidthStep * kWidthStep);
}

ServerResponse OpenFailure(const platform::Error& error) {
  if (error.kind == platform::ErrorKind::kNotFound)
    return Answer(404, error.message, "text/plain; charset=utf-8");
  return Failure(error);
}

// The file as stored, with the type its first bytes tell.
ServerResponse Stored(platform::http::ServedFile file) {
  std::array<char, kSniffLength> head;
  auto peeked = file.Peek(head);
  if (!peeked) return Failure(peeked.error());
  ServerResponse response;
  response.headers.emplace_back(
      "Content-Type", std::string(SniffContentType(std::string_view(head.data(), *peeked))));
  response.body = std::move(file);
  return response;
}

// 503 for a shrink that found no free slot in time: the reader asks again a little later.
ServerResponse Busy() {
  ServerResponse response = Answer(503, "busy shrinking other pages", "text/plain; charset=utf-8");
  response.headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
  return response;
}

ServerResponse Shrunk(const Library& library, const std::string& local_path,
                      platform::http::ServedFile file, int width) {
  ScaledPages::Key key{local_path, width, file.size(), file.modified_ns()};
  if (std::shared_ptr<const std::string> kept = library.scaled_pages->Find(key)) {
    return Answer(200, *kept, "image/jpeg");
  }
  if (file.size() > kMaxShrunkFileBytes) return Stored(std::move(file));
  std::optional<ShrinkSlots::Held> slot = library.shrink_slots->Take(kShrinkWait);
  if (!slot) return Busy();
  // Whoever held the slot before may have shrunk this very page.
  if (std::shared_ptr<const std::string> kept = library.scaled_pages->Find(key)) {
    return Answer(200, *kept, "image/jpeg");
  }
  std::string bytes(file.size(), '\0');
  auto read = file.Peek(bytes);
  if (!read) return Failure(read.error());
  bytes.resize(*read);
  const auto picture = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto info = platform::ReadImageInfo(picture);
  if (!info) return Failure(info.error());
  if (uint64_t(info->width) * uint64_t(info->height) > kMaxShrunkPixels) {
    return Stored(std::move(file));
  }
  auto narrowed = platform::NarrowToJpeg(picture, width, kShrunkQuality);
  if (!narrowed) return Failure(narrowed.error());
  if (!*narrowed) {  // not wider than asked: as stored
    std::string_view type = SniffContentType(bytes);
    return Answer(200, std::move(bytes), type);
  }
  auto jpeg = std::make_shared<const std::string>((*narrowed)->begin(), (*narrowed)->end());
  library.scaled_pages->Keep(std::move(key), jpeg);
  return Answer(200, *jpeg, "image/jpeg");
}

}  // namespace

ServerResponse Page(const Library& library, const ServerRequest& request, std::string_view rest) {
  size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return NotFound();
  std::string_view comic_id = rest.substr(0, slash);
  std::string_view number_text = rest.substr(slash + 1);
  // Digits only: "+1" or "-0" would name a page by a second spelling.
  bool digits = !number_text.empty() &&
                std::ranges::all_of(number_text, [](char c) { return c >= '0' && c <= '9'; });
  auto number = platform::ParseDecimal(number_text);
  if (!IsPathId(comic_id) || !digits || !number) return NotFound();
  auto pages = library.comic_pages->Of(library.store, comic_id);
  if (!pages) return Failure(pages.error());
  if (uint64_t(*number) >= (*pages)->size()) return NotFound();
  const ComicPages::Page& found = (**pages)[size_t(*number)];
  if (found.local_path.empty()) return NotFound();
  auto file =
      platform::http::ServedFile::OpenInside(library.download_folder, "/" + found.local_path);
  if (!file) return OpenFailure(file.error());
  std::optional<int> width = AskedWidth(request);
  // The stored width spares reading a picture that is already narrow enough.
  if (!width || (found.width > 0 && found.width <= *width)) return Stored(std::move(*file));
  return Shrunk(library, found.local_path, std::move(*file), *width);
}

}  // namespace tovaki::web_server::opds
