// GET /api/folders: the folder browser of the export and import pages. It names sub-folders only,
// never the files or what they hold.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/path.h"
#include "platform/data/json.h"
#include "tovaki/interface/routes.h"

namespace tovaki::interface {
namespace {

// The answer's JSON shape. `parent` stays unset for "/", the one folder with nothing above it.
struct FolderListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<std::string> folders;
  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{Field{"path", "", &FolderListing::path},
                      Field{"parent", "", &FolderListing::parent},
                      Field{"folders", "", &FolderListing::folders}};
  }
};

// stat follows links, so a link to a folder counts as one. A link whose target is gone, or that
// cannot be looked at, makes stat fail and is left out of the listing.
bool IsFolder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

platform::http::ServerResponse Folders(const platform::http::ServerRequest& request) {
  std::string asked = request.QueryValue("path").value_or("");
  if (asked.empty()) {
    const char* home = std::getenv("HOME");
    asked = home != nullptr && *home != '\0' ? home : "/";
  }
  // `asked` holds at least one character here, since an empty query was replaced by HOME or "/",
  // so front() has something to read.
  if (asked.front() != '/')
    return MessageReply(422, fmt::format("not an absolute path: {}", asked));
  bool hidden = request.QueryValue("hidden").value_or("") == "1";
  FolderListing listing;
  listing.path = platform::CleanPath(asked);
  // For "/a/b" this cleans "/a/b/.." to "/a".
  if (listing.path != "/") listing.parent = platform::CleanPath(listing.path + "/..");
  DIR* folder = ::opendir(listing.path.c_str());
  if (folder == nullptr) {
    // Copied at once, because later library calls may overwrite errno before the message is built.
    int error = errno;
    if (error == ENOTDIR) return MessageReply(422, fmt::format("not a folder: {}", listing.path));
    return MessageReply(422, fmt::format("cannot read {}: {}", listing.path, std::strerror(error)));
  }
  // Empty for the root, so that an entry joins as "/etc" and not "//etc".
  std::string base = listing.path == "/" ? "" : listing.path;
  while (dirent* entry = ::readdir(folder)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.front() == '.' && !hidden) continue;
    bool is_folder = entry->d_type == DT_DIR;
    // Links and file systems that do not tell the type are looked at.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
      is_folder = IsFolder(base + "/" + name);
    if (is_folder) listing.folders.push_back(std::move(name));
  }
  ::closedir(folder);
  // readdir promises no order. This one goes by bytes, so "Zoo" comes before "apple".
  std::sort(listing.folders.begin(), listing.folders.end());
  platform::http::ServerResponse response = MessageReply(200, "");
  response.body = platform::ToJson(listing);
  return response;
}

}  // namespace tovaki::interface
