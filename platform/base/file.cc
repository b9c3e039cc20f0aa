/*
 * Owns descriptors and replaces files in a single visible step. ReplaceFileDurably creates a
 * PendingFile, fills it through WriteAll and commits it; Commit syncs, closes, renames and then
 * syncs the folder, in that order. The pending_ flag ties these steps together: while it is set,
 * the object owns the temporary name and its destructor removes it; a move or the end of Commit
 * clears it. OpenRegularFile is the reading side and checks the descriptor it has already opened.
 */
#include "platform/base/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace platform {
namespace {

// Eight random bytes give 16 digits, as the zero padding keeps two per byte: 10 becomes "0a".
std::string RandomHex() {
  uint8_t bytes[8];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fatal(fmt::format("getrandom: {}", SystemErrorText(errno)));
    filled += static_cast<size_t>(got);
  }
  std::string hex;
  for (uint8_t byte : bytes) fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
  return hex;
}

// Works on the text alone: "/x/y" gives "/x", "/y" gives "/" and a bare "y" gives ".", so the
// result is never empty.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Renames without replacing. Some file systems lack RENAME_NOREPLACE; a hard link refuses an
// existing name just as atomically there.
int RenameRefusing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean that the call or its flag is unsupported; others, EEXIST among
  // them, are the answer itself and must not reach the fallback.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    Close();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { Close(); }

int UniqueFd::release() { return std::exchange(fd_, -1); }

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Linux frees the descriptor even when close fails, so it is never retried.
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

std::string SystemErrorText(int error) { return std::generic_category().message(error); }

Error SystemError(std::string_view operation, std::string_view path, int error) {
  return MakeError(ErrorKind::kIo, "{} {}: {}", operation, path, SystemErrorText(error));
}

Result<void> WriteAll(int fd, std::span<const uint8_t> bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return Fail(SystemError("write", path, errno));
    // A short write moves the start forward: 4 of 10 bytes written leaves the last 6 for the next
    // turn.
    bytes = bytes.subspan(static_cast<size_t>(put));
  }
  return {};
}

Result<void> WriteAll(int fd, std::string_view text, std::string_view path) {
  return WriteAll(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), path);
}

Result<UniqueFd> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; it is cleared again once
  // the file has proved regular.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    Error error = SystemError("open", path, errno);
    if (errno == ENOENT) error.kind = ErrorKind::kNotFound;
    return Fail(std::move(error));
  }
  struct stat info {};
  // Asks about the descriptor rather than the path, so the file checked is the file read even if
  // the name is changed meanwhile.
  if (::fstat(fd.get(), &info) != 0) return SystemFailure("stat", path, errno);
  if (S_ISDIR(info.st_mode)) return Failf(ErrorKind::kInvalidInput, "{} is a folder", path);
  if (!S_ISREG(info.st_mode)) {
    return Failf(ErrorKind::kInvalidInput, "{} is not a regular file", path);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return SystemFailure("fcntl", path, errno);
  }
  return fd;
}

Result<void> SyncFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return Fail(SystemError("sync", folder, errno));
  return {};
}

PendingFile::PendingFile(std::string final_path, std::string temporary_path, UniqueFd fd)
    : final_path_(std::move(final_path)),
      temporary_path_(std::move(temporary_path)),
      fd_(std::move(fd)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      temporary_path_(std::move(other.temporary_path_)),
      fd_(std::move(other.fd_)),
      pending_(std::exchange(other.pending_, false)) {}

Result<PendingFile> PendingFile::Create(const std::string& final_path, mode_t mode, ModeRule rule) {
  const std::string folder = FolderOf(final_path);
  // The same folder keeps the rename within one directory. The root is dropped to avoid a double
  // slash: "/y" gets "/.tovaki-...", while a bare "y" gets "./.tovaki-...".
  const std::string temporary = (folder == "/" ? "" : folder) + "/.tovaki-" + RandomHex() + ".part";
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(SystemError("create", final_path, errno));
  // From here on the object owns the temporary file, so a failing chmod below also removes it on
  // return.
  PendingFile file(final_path, temporary, std::move(fd));
  // open() applies the creation mask to the bits of a new file.
  if (rule == ModeRule::kExact && ::fchmod(file.fd(), mode) != 0) {
    return Fail(SystemError("chmod", final_path, errno));
  }
  // The lock only tells a sweep that the writer lives; a file system without locks still writes.
  (void)::flock(file.fd(), LOCK_EX | LOCK_NB);
  return file;
}

PendingFile::~PendingFile() { Remove(); }

void PendingFile::Remove() {
  if (!pending_) return;
  pending_ = false;
  fd_.Close();
  ::unlink(temporary_path_.c_str());
}

Result<void> PendingFile::Commit(Replace replace) {
  if (!pending_) return Failf(ErrorKind::kInvalidInput, "{}: committed twice", final_path_);
  // Takes the error as a value because Remove closes and unlinks, which may overwrite errno.
  const auto failed = [this](std::string_view operation, int error) {
    Remove();
    return Fail(SystemError(operation, final_path_, error));
  };
  // Without the sync the rename may reach the disk before the data: a power cut would then
  // leave the final name on an empty or partial file.
  if (::fsync(fd_.get()) != 0) return failed("sync", errno);
  // Closing comes before the rename because close may still report a failed write, and the old
  // file must then stay in place.
  if (int error = fd_.Close(); error != 0) return failed("close", error);
  int error = 0;
  if (replace == Replace::kRefused) {
    error = RenameRefusing(temporary_path_, final_path_);
  } else if (::rename(temporary_path_.c_str(), final_path_.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    platform::Error failure = SystemError("rename", final_path_, error);
    if (error == EEXIST) failure.kind = ErrorKind::kExists;
    Remove();
    return Fail(std::move(failure));
  }
  // The temporary name is gone, so the destructor has nothing left to remove, and a second Commit
  // is refused.
  pending_ = false;
  // The new name is in place; a folder that cannot be synced leaves it there all the same.
  (void)SyncFolder(FolderOf(final_path_));
  return {};
}

Result<void> ReplaceFileDurably(const std::string& path, std::span<const uint8_t> bytes,
                                mode_t mode) {
  PendingFile file = TRY(PendingFile::Create(path, mode));
  // A failed write returns here and destroys `file` uncommitted, which removes the temporary file
  // and leaves `path` untouched.
  TRY(WriteAll(file.fd(), bytes, path));
  return file.Commit(Replace::kAllowed);
}

Result<void> ReplaceFileDurably(const std::string& path, std::string_view text, mode_t mode) {
  return ReplaceFileDurably(
      path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), mode);
}

}  // namespace platform
