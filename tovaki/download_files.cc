/*
 * Builds paths under the download folder, tests whether names from outside may be part of a path,
 * and reads and writes whole files. The tests work on text alone and never touch the disk.
 * downloadPath does not run them, so a caller checks an id before building a path from it, while
 * JoinInside does its own containment test. Failed system calls come back as results carrying the
 * path and errno.
 */
#include "tovaki/download_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/base/file.h"
#include "platform/base/path.h"
#include "tovaki/app.h"
#include "tovaki/utils/const.h"

namespace tovaki {
namespace {

using platform::Result;
using platform::SystemFailure;

}  // namespace

std::string downloadPath(App& app, std::string_view relative) {
  return platform::JoinPath({app.folders().download, relative});
}

bool IsSafePathElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is given so that the NUL counts as one of the characters; a view made from the
  // literal alone would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<void> CheckComicId(std::string_view comic_id) {
  if (!IsSafePathElement(comic_id))
    return platform::Failf(platform::ErrorKind::kInvalidInput, "unsafe comic id : {}", comic_id);
  return {};
}

Result<void> CheckEpisodeId(std::string_view ep_id) {
  if (!IsSafePathElement(ep_id))
    return platform::Failf(platform::ErrorKind::kInvalidInput, "unsafe episode id : {}", ep_id);
  return {};
}

bool IsFormatName(std::string_view format) {
  constexpr size_t kLongestFormat = 16;
  // An empty format passes, as all_of holds for no characters. "jpeg" passes, "tar.gz" fails on
  // its dot.
  return format.size() <= kLongestFormat &&
         std::ranges::all_of(format, [](char c) { return platform::IsAsciiAlphanumeric(c); });
}

Result<void> CheckPictureFormat(std::string_view format) {
  if (!IsFormatName(format)) {
    return platform::Failf(platform::ErrorKind::kInvalidInput, "unsafe picture format : {}",
                           format);
  }
  return {};
}

Result<void> CheckCoverFormat(std::string_view format) {
  if (!IsFormatName(format)) {
    return platform::Failf(platform::ErrorKind::kInvalidInput, "unsafe cover format : {}", format);
  }
  return {};
}

std::optional<std::string> JoinInside(std::string_view folder,
                                      std::initializer_list<std::string_view> parts) {
  if (folder.empty()) return std::nullopt;
  const std::string base = platform::CleanPath(folder);
  // A relative base that climbs ("..") cannot be told apart from a part that climbs past it.
  if (base == ".." || base.starts_with("../")) return std::nullopt;
  std::string joined(base);
  for (auto part : parts) {
    // A NUL would cut the path short once it is handed to the system as a C string.
    if (part.find('\0') != std::string_view::npos) return std::nullopt;
    // A part is appended even when it starts with "/", so "/etc" under "/d" becomes "/d/etc" after
    // cleaning.
    joined.push_back('/');
    joined.append(part);
  }
  joined = platform::CleanPath(joined);
  // Cleaned paths below "." carry no "./" in front, so the prefix test further down cannot serve
  // here: "a/b" is accepted, "../b" is not.
  if (base == ".") {
    if (joined == "." || joined == ".." || joined.starts_with("../")) return std::nullopt;
    return joined;
  }
  // The closing slash keeps sibling folders out: from "/d/a", the parts "../ab" and "x" give
  // "/d/ab/x", which starts with "/d/a" but not with "/d/a/".
  const std::string prefix = base == "/" ? base : base + "/";
  if (joined.size() <= prefix.size() || !joined.starts_with(prefix)) return std::nullopt;
  return joined;
}

Result<void> WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes) {
  return platform::ReplaceFileDurably(path, bytes, utils::kFilePermission);
}

Result<std::vector<uint8_t>> ReadFileBytes(const std::string& path) {
  const platform::UniqueFd file = TRY(platform::OpenRegularFile(path));
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return SystemFailure("stat", path, errno);
  std::vector<uint8_t> bytes;
  // The size is just a hint for the allocation; the loop reads to the end, even if the file has
  // grown since.
  bytes.reserve(static_cast<size_t>(info.st_size));
  uint8_t buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before it gave any bytes, so it is tried again.
      if (errno == EINTR) continue;
      return SystemFailure("read", path, errno);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

Result<void> MakeOneFolder(const std::string& path) {
  if (::mkdir(path.c_str(), utils::kFolderPermission) != 0) {
    // Returns before the chmod, so a folder that was already there keeps its permissions.
    if (errno == EEXIST) return {};
    return SystemFailure("mkdir", path, errno);
  }
  // mkdir applies the umask; the folder must still end up as 0700.
  if (::chmod(path.c_str(), utils::kFolderPermission) != 0) {
    return SystemFailure("chmod", path, errno);
  }
  return {};
}

}  // namespace tovaki
