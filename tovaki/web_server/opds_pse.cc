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
// Where a picture's header is looked for: JPEG files carry metadata before their size.
constexpr uint64_t kHeaderBytes = 64 << 10;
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

// A shrunk page sent from the bytes kept, without a copy of its own: a burst of readers would
// otherwise leave a copy of each page in every connection thread's memory.
ServerResponse Shared(std::shared_ptr<const std::string> jpeg) {
  ServerResponse response;
  response.headers.emplace_back("Content-Type", "image/jpeg");
  const uint64_t size = jpeg->size();
  response.body = platform::http::SizedBodyStream{
      size,
      [jpeg = std::move(jpeg),
       at = size_t{0}](std::span<char> out) mutable -> platform::Result<size_t> {
        const size_t count = std::min(out.size(), jpeg->size() - at);
        std::copy_n(jpeg->data() + at, count, out.data());
        at += count;
        return count;
      }};
  return response;
}

// The pixels a shrink of a picture of `info`'s size to `width` holds at its peak: the picture as
// decoded (a JPEG straight at the smallest eighth of its size that is `width` wide) and its shrunk
// copy.
uint64_t ShrinkPixels(const platform::ImageInfo& info, int width) {
  const uint64_t full_width = uint64_t(info.width), full_height = uint64_t(info.height);
  uint64_t eighths = 8;
  if (info.format == "jpeg") {
    eighths = 1;
    while (eighths < 8 && (full_width * eighths + 7) / 8 < uint64_t(width)) ++eighths;
  }
  const uint64_t decoded = (full_width * eighths + 7) / 8 * ((full_height * eighths + 7) / 8);
  const uint64_t shrunk = uint64_t(width) * (full_height * uint64_t(width) / full_width + 1);
  return decoded + shrunk;
}

ServerResponse Shrunk(const Library& library, const std::string& local_path,
                      platform::http::ServedFile file, int width) {
  ScaledPages::Key key{local_path, width, file.size(), file.modified_ns()};
  if (std::shared_ptr<const std::string> kept = library.scaled_pages->Find(key)) {
    return Shared(std::move(kept));
  }
  if (file.size() > kMaxShrunkFileBytes) return Stored(std::move(file));
  // The header tells the cost before the picture is read: waiting requests hold only this much.
  std::string head(std::min<uint64_t>(file.size(), kHeaderBytes), '\0');
  auto head_read = file.Peek(head);
  if (!head_read) return Failure(head_read.error());
  head.resize(*head_read);
  auto info = platform::ReadImageInfo(
      std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (info && uint64_t(info->width) * uint64_t(info->height) > kMaxShrunkPixels) {
    return Stored(std::move(file));
  }
  if (info && info->width <= width) return Stored(std::move(file));  // not wider than asked
  // A header past the first bytes: the picture may be of any size, so it shrinks alone.
  const uint64_t pixels = info && info->width > 0 ? ShrinkPixels(*info, width) : UINT64_MAX;
  std::optional<ShrinkSlots::Held> slot = library.shrink_slots->Take(pixels, kShrinkWait);
  if (!slot) return Busy();
  // Whoever held the slot before may have shrunk this very page.
  if (std::shared_ptr<const std::string> kept = library.scaled_pages->Find(key)) {
    return Shared(std::move(kept));
  }
  // Everything that holds the picture's bytes or pixels runs on the slot's thread.
  ServerResponse answer;
  std::shared_ptr<const std::string> jpeg;
  slot->Run([&] {
    std::string bytes(file.size(), '\0');
    auto read = file.Peek(bytes);
    if (!read) {
      answer = Failure(read.error());
      return;
    }
    bytes.resize(*read);
    const auto picture = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (!info) {
      info = platform::ReadImageInfo(picture);
      if (!info) {
        answer = Failure(info.error());
        return;
      }
      if (uint64_t(info->width) * uint64_t(info->height) > kMaxShrunkPixels) {
        answer = Stored(std::move(file));
        return;
      }
    }
    auto narrowed = platform::NarrowToJpeg(picture, width, kShrunkQuality);
    if (!narrowed) {
      answer = Failure(narrowed.error());
    } else if (!*narrowed) {  // not wider than asked: as stored
      answer = Stored(std::move(file));
    } else {
      jpeg = std::make_shared<const std::string>((*narrowed)->begin(), (*narrowed)->end());
    }
  });
  if (!jpeg) return answer;
  library.scaled_pages->Keep(std::move(key), jpeg);
  return Shared(std::move(jpeg));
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
