/*
 * Turns names into paths below the download folder and moves whole files between disk and memory.
 * Identifiers pass the element checks, or JoinInside where a part may itself hold slashes, before
 * a caller builds a path from them; the read, write and mkdir functions take their path as given
 * and check nothing. They keep no state between calls, and a failed system call comes back as an
 * error naming the operation and the path.
 */
#include "tovaki/download_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/path.h"
#include "tovaki/app.h"
#include "tovaki/utils/const.h"

namespace tovaki {
namespace {

using platform::Result;

// Returning the bare unexpected lets one helper serve functions with different Result types. The
// caller passes errno by value, before later calls can change it.
std::unexpected<platform::Error> SystemFailure(std::string_view operation, const std::string& path,
                                               int error) {
  return platform::Failf(platform::ErrorKind::kIo, "{} {}: {}", operation, path,
                         std::generic_category().message(error));
}

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // A failed open leaves -1 here, which is not a descriptor to close.
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string downloadPath(App& app, std::string_view relative) {
  return platform::JoinPath({app.folders().download, relative});
}

bool IsSafePathElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; built from the pointer alone, the view would
  // end before it.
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

std::optional<std::string> JoinInside(std::string_view folder,
                                      std::initializer_list<std::string_view> parts) {
  if (folder.empty()) return std::nullopt;
  const std::string base = platform::CleanPath(folder);
  // A relative base that climbs ("..") cannot be told apart from a part that climbs past it.
  if (base == ".." || base.starts_with("../")) return std::nullopt;
  std::string joined(base);
  for (auto part : parts) {
    // The system calls take C strings, so a NUL would cut the path short of what was checked.
    if (part.find('\0') != std::string_view::npos) return std::nullopt;
    joined.push_back('/');
    joined.append(part);
  }
  joined = platform::CleanPath(joined);
  if (base == ".") {
    if (joined == "." || joined == ".." || joined.starts_with("../")) return std::nullopt;
    return joined;
  }
  // The trailing slash stops a sibling from matching: for "/a/b", "/a/bc" fails against "/a/b/".
  // The root already ends in one.
  const std::string prefix = base == "/" ? base : base + "/";
  if (joined.size() <= prefix.size() || !joined.starts_with(prefix)) return std::nullopt;
  return joined;
}

Result<void> WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes) {
  // Truncation happens here, so a later failure leaves the file empty or partly written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, utils::kFilePermission);
  if (fd < 0) return SystemFailure("open", path, errno);
  auto fail = [&](std::string_view operation) {
    // Saved first because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return SystemFailure(operation, path, error);
  };
  // open() keeps the bits of a file that exists already, and applies the umask to a new one.
  if (::fchmod(fd, utils::kFilePermission) != 0) return fail("chmod");
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write() may accept less than asked: 4096 of 10000 bytes leaves 5904 for the next round.
    written += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only when the file is closed.
  if (::close(fd) != 0) return SystemFailure("close", path, errno);
  return {};
}

Result<std::vector<uint8_t>> ReadFileBytes(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return SystemFailure("open", path, errno);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return SystemFailure("stat", path, errno);
  if (S_ISDIR(info.st_mode)) return SystemFailure("read", path, EISDIR);
  std::vector<uint8_t> bytes;
  // The size is only a hint; the loop reads until end of file, even if the file has grown.
  bytes.reserve(static_cast<size_t>(info.st_size));
  uint8_t buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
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
    // Returns before the chmod, so an existing folder keeps its permission bits.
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
