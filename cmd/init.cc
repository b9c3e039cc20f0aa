/*
 * Finds folders next to the program in two independent ways. DataFolderFor works from the command
 * name and PATH, and makes the hit absolute before swapping its last part for the data folder.
 * ExecutableFolder asks the kernel through /proc and needs no command name. Both only compute
 * paths and create nothing.
 */
#include "cmd/init.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/path.h"

namespace cmd {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  // stat follows symbolic links, so a link to a program passes. The regular-file test keeps out
  // folders, which usually carry the execute bit too.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

platform::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return platform::Failf(platform::ErrorKind::kNotFound, "exec: {}: {}", name,
                           std::strerror(errno != 0 ? errno : ENOENT));
  }
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  size_t start = 0;
  // The <= lets a trailing empty entry count: with "/usr/bin:" (9 characters) start reaches 9 and
  // the working folder is tried last. An unset PATH gives one such pass.
  while (start <= folders.size()) {
    size_t colon = folders.find(':', start);
    if (colon == std::string_view::npos) colon = folders.size();
    std::string_view folder = folders.substr(start, colon - start);
    start = colon + 1;
    std::string candidate =
        fmt::format("{}/{}", folder.empty() ? std::string_view(".") : folder, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return platform::Failf(platform::ErrorKind::kNotFound,
                         "exec: \"{}\": executable file not found in $PATH", name);
}

}  // namespace

platform::Result<std::string> DataFolderFor(const std::string& argv0) {
  std::string executable = TRY(LookPath(argv0));
  // LookPath never succeeds with an empty string, so front() is valid. For "bin/app" started from
  // /srv this gives /srv/bin/app, and in the end /srv/bin/data.
  if (executable.front() != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
      return platform::Failf(platform::ErrorKind::kIo, "getwd: {}", std::strerror(errno));
    executable = fmt::format("{}/{}", cwd, executable);
  }
  executable = platform::CleanPath(executable);
  size_t cut = executable.rfind('/');
  if (cut == std::string::npos) cut = executable.rfind('\\');
  executable.resize(cut + 1);
  executable.append("data");
  return executable;
}

platform::Result<std::string> ExecutableFolder() {
  char buffer[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for it.
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length < 0)
    return platform::Failf(platform::ErrorKind::kIo, "failed to resolve executable path: {}",
                           std::strerror(errno));
  buffer[length] = '\0';
  char resolved[PATH_MAX];
  if (realpath(buffer, resolved) == nullptr) {
    return platform::Failf(platform::ErrorKind::kIo,
                           "failed to eval symlinks for executable path: {}", std::strerror(errno));
  }
  std::string path(resolved);
  // For a program directly under "/" this is empty, and ProvideIcons can still append
  // "/assets/icon.png" to it.
  return path.substr(0, path.rfind('/'));
}

}  // namespace cmd
