// The catalogue's acquisition: a comic as one CBZ, built while it is sent. Its entries are
// stored as they are, so its length is known before the first byte and announced.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/base/path.h"
#include "platform/net/http.h"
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
         platform::http::PathSegmentEscape((title.empty() ? "comic" : title) + ".cbz");
}

// A comic the catalogue does not offer, or a picture outside the download folder, is answered as
// a missing file.
bool IsMissing(const platform::Error& error) {
  return error.kind == platform::ErrorKind::kNotFound || error.message == "not download finish" ||
         error.message.starts_with("unsafe picture path : ");
}

// The failure to open `path` with the system's `error`, as the resource route words it: of kind
// kNotFound for a missing file.
std::unexpected<platform::Error> OpenFailure(const std::string& path, int error) {
  return platform::Failf(error == ENOENT || error == ENOTDIR ? platform::ErrorKind::kNotFound
                                                             : platform::ErrorKind::kIo,
                         "open {}: {}", path, std::strerror(error));
}

// The path `path` names once symbolic links are resolved.
platform::Result<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr) return OpenFailure(path, errno);
  return std::string(real.get());
}

// Every picture lies inside the download folder and can be read, symbolic links resolved, as the
// resource route requires: a link inside that leads outside sends nothing. Each folder is
// resolved once, since the pictures of an episode share theirs.
platform::Result<void> CheckInside(const Library& library, const CbzPlan& plan) {
  // The plan's paths are the cleaned folder joined with each picture's stored path.
  const std::string prefix = platform::CleanPath(library.download_folder) + "/";
  std::string real_folder = TRY(RealPath(library.download_folder));
  if (real_folder != "/") real_folder.push_back('/');
  std::map<std::string, std::string, std::less<>> real_folders;
  for (const CbzEntry& entry : plan.entries) {
    if (!entry.is_picture()) continue;
    const std::string& path = entry.source_path;
    if (!path.starts_with(prefix)) {
      return platform::Fail(platform::ErrorKind::kNotFound, "unsafe picture path : " + path);
    }
    struct stat link;
    if (::lstat(path.c_str(), &link) != 0) return OpenFailure(path, errno);
    std::string real;
    if (S_ISLNK(link.st_mode)) {
      real = TRY(RealPath(path));
    } else {
      const size_t slash = path.rfind('/');
      auto [folder, fresh] = real_folders.try_emplace(path.substr(0, slash));
      if (fresh) folder->second = TRY(RealPath(folder->first));
      real = folder->second + path.substr(slash);
    }
    if (!real.starts_with(real_folder)) {
      return platform::Failf(platform::ErrorKind::kNotFound, "open {}: outside the served folder",
                             path);
    }
    if (::access(real.c_str(), R_OK) != 0) return OpenFailure(path, errno);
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
