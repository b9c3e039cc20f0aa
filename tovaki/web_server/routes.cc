#include "tovaki/web_server/routes.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/archive/deflate.h"
#include "platform/archive/stream.h"
#include "platform/base/parse.h"
#include "platform/base/path.h"
#include "platform/data/json.h"
#include "platform/net/http.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/web_server/content_sniff.h"
#include "tovaki/web_server/kosync.h"
#include "tovaki/web_server/opds.h"
#include "tovaki/web_server/static_files.h"

namespace tovaki::web_server {
namespace {

using platform::http::ServerRequest;
using platform::http::ServerResponse;

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
// Script sends this constant instead of the type in the embedded file's record, so the type given
// to ".js.gz" names in static_files.cc has to be changed along with it.
constexpr std::string_view kScriptType = "application/x-javascript; charset=utf-8";

// An empty `type` leaves the Content-Type header out altogether instead of sending an empty one.
ServerResponse Text(int status, std::string body, std::string_view type) {
  ServerResponse response;
  response.status = status;
  if (!type.empty()) response.headers.emplace_back("Content-Type", std::string(type));
  response.body = std::move(body);
  return response;
}

ServerResponse Json(std::string body) { return Text(200, std::move(body), kJsonType); }

ServerResponse ErrorText(int status, const platform::Error& error) {
  return Text(status, error.message, "text/plain; charset=utf-8");
}

ServerResponse NotFound() {
  ServerResponse response;
  response.status = 404;
  response.body = std::string();
  return response;
}

// Percent-encodes each segment of a cleaned path, so that a redirect's Location can carry no
// header break or other control byte.
std::string EncodePath(std::string_view path) {
  std::string out;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    out += platform::http::PathSegmentEscape(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

// A redirect to `path` (cleaned), with the request's query.
ServerResponse Redirect(const ServerRequest& request, std::string_view path) {
  std::string location = EncodePath(path);
  // The query is passed on as sent, minus anything that could end the header line.
  bool query_is_clean = request.query.find_first_of("\r\n") == std::string::npos;
  if (!request.query.empty() && query_is_clean) location += "?" + request.query;
  ServerResponse response;
  response.status = 301;
  response.headers.emplace_back("Location", std::move(location));
  response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  response.body = std::string();
  return response;
}

// ---- the pages ----

// An embedded file sent as stored, typed by the table or, for stored-compressed bytes, sniffed.
ServerResponse StaticBytes(const StaticFile& file) {
  // A ".js.gz" file asked for by its own name comes through here and is sent still compressed, so
  // the script type in its record would be wrong for these bytes. Script is the path that sends
  // the same file inflated.
  std::string_view type = file.storage == Storage::kPlain && !file.content_type.empty()
                              ? file.content_type
                              : SniffContentType(file.bytes);
  return Text(200, std::string(file.bytes), type);
}

ServerResponse Root(const ServerRequest& request) {
  // `target` still carries the query, unlike `path`, so only a bare "/" gives the start page.
  if (request.target == "/") {
    std::optional<StaticFile> page = FindStaticFile("static/index.html");
    if (!page) return NotFound();
    return Text(200, std::string(page->bytes), "text/html; charset=utf-8");
  }
  if (request.target.find('?') != std::string::npos) return NotFound();
  // The target begins with "/", so "/favicon.ico" is looked up as "static/favicon.ico". The lookup
  // compares whole names in the embedded table and touches no folder on disk.
  std::optional<StaticFile> file = FindStaticFile("static" + request.target);
  return file ? StaticBytes(*file) : NotFound();
}

// The bytes that follow a gzip member's header, or nothing when `data` does not start with one.
std::optional<std::string_view> DeflateOfGzip(std::string_view data) {
  enum : uint8_t { kHeaderCrc = 2, kExtra = 4, kName = 8, kComment = 16 };
  // Ten bytes is the fixed part of a gzip header; the third byte, 8, names deflate as the method.
  // The optional fields follow in a set order, so the steps below must keep theirs.
  if (data.size() < 10 || data.substr(0, 3) != "\x1f\x8b\x08") return std::nullopt;
  auto flags = uint8_t(data[3]);
  size_t at = 10;
  if (flags & kExtra) {
    if (data.size() < at + 2) return std::nullopt;
    // The field's length is two bytes, low byte first: 05 01 means 5 + 256 = 261, which moves `at`
    // from 10 to 273. The result may lie past the end; find() then reports npos, and the last
    // check catches the rest.
    at += 2 + (uint8_t(data[at]) | size_t(uint8_t(data[at + 1])) << 8);
  }
  for (uint8_t text_field : {uint8_t(kName), uint8_t(kComment)}) {
    if (!(flags & text_field)) continue;
    size_t end = data.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    at = end + 1;
  }
  if (flags & kHeaderCrc) at += 2;
  // Without this check substr would throw for a header cut short. A header that ends exactly at
  // the end of `data` passes and gives an empty view.
  if (at > data.size()) return std::nullopt;
  return data.substr(at);
}

// A compressed embedded script, decompressed as it is sent.
ServerResponse Script(std::string_view name) {
  std::optional<StaticFile> file = FindStaticFile(name);
  // `name` is fixed by Route and not taken from the request, so a missing file is answered as a
  // server error and not as 404.
  if (!file) {
    return ErrorText(500, platform::Error{platform::ErrorKind::kNotFound,
                                          "open " + std::string(name) + ": file does not exist"});
  }
  std::optional<std::string_view> deflate = DeflateOfGzip(file->bytes);
  if (!deflate) {
    return ErrorText(500,
                     platform::Error{platform::ErrorKind::kInvalidInput, "gzip: invalid header"});
  }
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(deflate->data()), deflate->size());
  // The raw inflater expects deflate data with no gzip header, which is why the header was skipped
  // first. The source reads the embedded bytes in place; they stay valid for the whole run, so the
  // stream may outlive this call.
  auto inflater = platform::NewRawInflater(std::make_unique<platform::MemorySource>(bytes));
  if (!inflater) return ErrorText(500, inflater.error());
  std::shared_ptr<platform::ByteSource> source = std::move(*inflater);
  ServerResponse response;
  response.headers.emplace_back("Content-Type", std::string(kScriptType));
  response.body =
      platform::http::BodyStream([source](std::span<char> out) -> platform::Result<size_t> {
        return source->Read(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
      });
  return response;
}

// ---- the library ----

ServerResponse AllFinished(const Library& library) {
  auto body = library.finished->Body(library.store);
  if (!body) return ErrorText(500, body.error());
  return Json(**body);
}

ServerResponse Comic(const Library& library, std::string_view comic_id) {
  auto comic = comic_center::FindComicDownloadById(library.store, comic_id);
  if (!comic) return ErrorText(500, comic.error());
  // A comic that is not found is a normal answer, null with status 200; only a failed query gives
  // 500.
  return Json(*comic ? platform::ToJson(**comic) : "null");
}

// A list whose query failure is answered null, and an empty list "[]".
template <typename T>
ServerResponse List(const platform::Result<std::vector<T>>& list) {
  if (!list) return Json("null");
  return Json(list->empty() ? "[]" : platform::ToJson(*list));
}

ServerResponse ChapterInfo(const Library& library, std::string_view ep_id) {
  auto episode = comic_center::DownloadEpByEpId(library.store, ep_id);
  return Json(episode ? platform::ToJson(*episode) : "null");
}

// `rest` is "<comic id>/<episode order>"; an order that is missing or not a number is 0.
ServerResponse NextChapter(const Library& library, std::string_view rest) {
  size_t slash = rest.find('/');
  // Without a slash `slash` is npos, and substr then takes all of `rest` as the comic id.
  std::string_view comic_id = rest.substr(0, slash);
  int32_t order = 0;
  if (slash != std::string_view::npos) {
    std::string_view piece = rest.substr(slash + 1);
    // Anything after a second slash is ignored: "c1/3/x" gives the comic "c1" and the order 3.
    piece = piece.substr(0, piece.find('/'));
    auto parsed = platform::ParseDecimal(piece);
    // The range is checked before the cast, so an order such as 3000000000 counts as not a number
    // and leaves 0 instead of wrapping.
    if (parsed && *parsed >= std::numeric_limits<int32_t>::min() &&
        *parsed <= std::numeric_limits<int32_t>::max()) {
      order = int32_t(*parsed);
    }
  }
  auto next = comic_center::NextDownloadEp(library.store, comic_id, order);
  return Json(next ? platform::ToJson(*next) : "{}");
}

// `rest` begins with "/"; the file is opened only inside the download folder. A folder is
// answered as a missing file: there is nothing to send.
ServerResponse Resource(const Library& library, std::string_view rest) {
  auto file = platform::http::ServedFile::OpenInside(library.download_folder, rest);
  if (!file) {
    const platform::ErrorKind kind = file.error().kind;
    bool missing =
        kind == platform::ErrorKind::kNotFound || kind == platform::ErrorKind::kInvalidInput;
    return ErrorText(missing ? 404 : 500, file.error());
  }
  std::array<char, kSniffLength> head;
  auto peeked = file->Peek(head);
  if (!peeked) return ErrorText(500, peeked.error());
  ServerResponse response;
  response.headers.emplace_back(
      "Content-Type", std::string(SniffContentType(std::string_view(head.data(), *peeked))));
  response.body = std::move(*file);
  return response;
}

enum class RouteName {
  kRoot,
  kVueJs,
  kVueRouterJs,
  kAllDownloads,
  kComic,
  kComicChapters,
  kChapterInfo,
  kChapterImages,
  kNextChapter,
  kDownloadResource,
  kOpdsStart,
  kOpds,
  kKosync,
};

struct Pattern {
  std::string_view text;
  RouteName route;
  // The methods the route answers; others get 405. Every route here only reads but the
  // e-reader sync's, whose paths each answer their own methods (kosync.h).
  std::string_view methods = "GET, HEAD";
};

constexpr std::array kPatterns = {
    Pattern{"/", RouteName::kRoot},
    Pattern{"/vue.js", RouteName::kVueJs},
    Pattern{"/vue-router.js", RouteName::kVueRouterJs},
    Pattern{"/allDownloads.json", RouteName::kAllDownloads},
    Pattern{"/comic/", RouteName::kComic},
    Pattern{"/comic/chapters/", RouteName::kComicChapters},
    Pattern{"/chapter/info/", RouteName::kChapterInfo},
    Pattern{"/chapter/images/", RouteName::kChapterImages},
    Pattern{"/next/chapter/", RouteName::kNextChapter},
    Pattern{"/downloadResource/", RouteName::kDownloadResource},
    Pattern{"/opds", RouteName::kOpdsStart},
    Pattern{"/opds/", RouteName::kOpds},
    Pattern{"/kosync/", RouteName::kKosync, "GET, HEAD, POST, PUT"},
};

// The longest pattern that matches `path`: those ending in "/" match what starts with them, the
// others only `path` itself. "/" matches every path.
const Pattern& Match(std::string_view path) {
  const Pattern* best = &kPatterns[0];
  for (const Pattern& pattern : kPatterns) {
    bool matches =
        pattern.text.ends_with('/') ? path.starts_with(pattern.text) : path == pattern.text;
    // "/comic/chapters/7" matches both "/comic/" (7 characters) and "/comic/chapters/" (16), and
    // the longer one wins. "/comic" without the final slash matches only "/".
    if (matches && pattern.text.size() > best->text.size()) best = &pattern;
  }
  return *best;
}

// Whether `method` is one of `methods` ("GET, HEAD").
bool Allows(std::string_view methods, std::string_view method) {
  while (!methods.empty()) {
    size_t comma = methods.find(',');
    if (methods.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) break;
    methods.remove_prefix(comma + 1);
    while (methods.starts_with(' ')) methods.remove_prefix(1);
  }
  return false;
}

// Every occurrence of the download folder in `text` left out, so that an error names a file by
// its path below that folder and never shows where the library lies on this machine.
std::string WithoutFolder(std::string text, const std::string& folder) {
  if (folder.empty() || folder == "/") return text;
  for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) {
    size_t end = at + folder.size();
    if (end < text.size() && text[end] == '/') {
      text.erase(at, folder.size() + 1);
    } else if (end == text.size() || text[end] == ':' || text[end] == ' ') {
      text.replace(at, folder.size(), ".");
      at += 1;
    } else {
      at = end;  // a longer name that begins alike
    }
  }
  return text;
}

ServerResponse Answer(const Library& library, const ServerRequest& request) {
  if (request.path != request.decoded_path) return Redirect(request, request.path);
  const Pattern& pattern = Match(request.path);
  if (!Allows(pattern.methods, request.method)) {
    ServerResponse response;
    response.status = 405;
    response.headers.emplace_back("Allow", std::string(pattern.methods));
    response.body = std::string();
    return response;
  }
  std::string_view rest = std::string_view(request.path).substr(pattern.text.size());
  switch (pattern.route) {
    case RouteName::kRoot:
      return Root(request);
    case RouteName::kVueJs:
      return Script("static/vue.global.js.gz");
    case RouteName::kVueRouterJs:
      return Script("static/vue-router.global.js.gz");
    case RouteName::kAllDownloads:
      return AllFinished(library);
    case RouteName::kComic:
      return Comic(library, rest);
    case RouteName::kComicChapters:
      return List(comic_center::ListDownloadEpByComicId(library.store, rest));
    case RouteName::kChapterInfo:
      return ChapterInfo(library, rest);
    case RouteName::kChapterImages:
      return List(comic_center::ListDownloadPictureByEpId(library.store, rest));
    case RouteName::kNextChapter:
      return NextChapter(library, rest);
    case RouteName::kDownloadResource:
      // The remainder keeps the pattern's final "/".
      return Resource(library, std::string_view(request.path).substr(pattern.text.size() - 1));
    case RouteName::kOpdsStart:
      return Redirect(request, "/opds/");
    case RouteName::kOpds:
      return Opds(library, request, rest);
    case RouteName::kKosync:
      return Kosync(library, request, rest);
  }
  return NotFound();
}

}  // namespace

ServerResponse Route(const Library& library, const ServerRequest& request) {
  ServerResponse response = Answer(library, request);
  if (auto* text = std::get_if<std::string>(&response.body); text && response.status >= 400) {
    *text = WithoutFolder(std::move(*text), platform::CleanPath(library.download_folder));
  }
  return response;
}

}  // namespace tovaki::web_server
