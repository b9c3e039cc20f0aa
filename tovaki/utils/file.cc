#include "tovaki/utils/file.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/base/file.h"
#include "tovaki/utils/const.h"

namespace tovaki::utils {
namespace {

// Creates one folder level whose parent exists. Another thread may create the same level at the
// same moment, so "already exists" is success; what it is will show at the next level down.
platform::Result<void> CreateLevel(const std::string& level) {
  struct stat info;
  if (stat(level.c_str(), &info) == 0) return {};
  if (mkdir(level.c_str(), kFolderPermission) != 0) {
    if (errno == EEXIST) return {};
    return platform::Fail(platform::SystemError("mkdir", level, errno));
  }
  // mkdir applies the umask; the folder must still end up as 0700.
  if (chmod(level.c_str(), kFolderPermission) != 0) {
    return platform::Fail(platform::SystemError("chmod", level, errno));
  }
  return {};
}

}  // namespace

platform::Result<void> MakeFolders(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0) return {};
  if (errno != ENOENT) return platform::Fail(platform::SystemError("stat", path, errno));
  // Walk down from the top; the search starts at 1 so that an absolute path skips the root.
  size_t end = 0;
  do {
    end = path.find('/', end + 1);
    TRY(CreateLevel(path.substr(0, end)));
  } while (end != std::string::npos);
  return {};
}

void Mkdir(const std::string& path) {
  if (auto made = MakeFolders(path); !made) platform::Fatal(made.error().message);
}

std::string ReasonableFileName(std::string_view text) {
  static constexpr std::string_view kReplaced = "\\/*?<>|;:";
  std::string name(text);
  for (char& c : name) {
    if (kReplaced.find(c) != std::string_view::npos) c = '_';
  }
  return name;
}

platform::Result<bool> Exists(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0) return true;
  // ENOTDIR means a leading part of the path is a file, so nothing can exist below it: for the
  // caller that is the same answer as a missing path, not a failure to find out.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return platform::Fail(platform::SystemError("stat", path, errno));
}

}  // namespace tovaki::utils
