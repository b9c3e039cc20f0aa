// Owned file descriptors, the system's error texts, and files written whole under a temporary name
// and renamed into place only once they are on the disk: after a crash or a power cut the final
// name holds the old content or the new one, never a part of either, and never follows a link
// planted at the temporary name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform {

// Owns one file descriptor and closes it when destroyed; -1 owns nothing. Moves, never copies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes now; returns 0, or the errno of close(2), which is where some file systems report a
  // write that failed. Closing nothing returns 0.
  int Close();

 private:
  int fd_ = -1;
};

// The system's text for the errno value `error`, as "No such file or directory".
std::string SystemErrorText(int error);

// The failure of a system call on a path, of kind kIo: "<operation> <path>: <system text>", as
// "open /x/y: Permission denied".
Error SystemError(std::string_view operation, std::string_view path, int error);

// Fail with SystemError, for a return: `return SystemFailure("open", path, errno);`.
inline std::unexpected<Error> SystemFailure(std::string_view operation, std::string_view path,
                                            int error) {
  return std::unexpected(SystemError(operation, path, error));
}

// Writes all of `bytes` at the descriptor's offset, through short writes and interruptions. Fails
// with SystemError("write", path, errno); a full disk is "write <path>: No space left on device".
Result<void> WriteAll(int fd, std::span<const uint8_t> bytes, std::string_view path);
Result<void> WriteAll(int fd, std::string_view text, std::string_view path);

// Opens `path` for reading without ever waiting in the open (a FIFO nobody writes to, a device)
// and refuses anything but a regular file: a folder fails with "<path> is a folder", any other
// kind with "<path> is not a regular file" (both kInvalidInput). A failing open is
// SystemError("open", path, errno), of kind kNotFound when nothing is at `path`. The descriptor
// reads in blocking mode. Thread-safe.
Result<UniqueFd> OpenRegularFile(const std::string& path);

// Flushes the folder's list of names to the disk, so that a rename into it lasts. Fails with
// SystemError("sync", folder, errno); callers that have nothing better to do with it (some network
// file systems cannot sync a folder, and the rename stands anyway) drop it.
Result<void> SyncFolder(const std::string& folder);

// Whether a commit may replace a file already at the final path.
enum class Replace { kAllowed, kRefused };

// How the permission bits given to a new file are applied.
enum class ModeRule {
  kExact,   // exactly the bits given, whatever the process's creation mask
  kMasked,  // the bits given less the creation mask, as open(2) applies them
};

// A file being written under a temporary name in the folder of its final path: ".tovaki-" and 16
// random hexadecimal digits and ".part", created new (never through a link). Commit puts it on
// the disk and renames it to the final path; destroying it uncommitted removes the temporary file.
// While it lives the object holds an exclusive flock(2) lock on the temporary file, so that a
// sweep of leftovers can tell a live writer's file from one whose writer is gone. Not
// thread-safe.
class PendingFile {
 public:
  // Creates the temporary file beside `final_path` with the permission bits `mode`. Fails with
  // SystemError("create", final_path, errno) or SystemError("chmod", final_path, errno).
  static Result<PendingFile> Create(const std::string& final_path, mode_t mode = 0600,
                                    ModeRule rule = ModeRule::kExact);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  // The temporary file, open for writing at offset 0; what is written to it goes to the final
  // path at Commit. Closed by Commit.
  int fd() const { return fd_.get(); }
  const std::string& temporary_path() const { return temporary_path_; }
  const std::string& final_path() const { return final_path_; }

  // Syncs the file to the disk, closes it, renames it to the final path and syncs the folder.
  // With Replace::kRefused anything already at the final path stays and the commit fails with
  // kind kExists, "rename <final path>: File exists". Other failures name the final path:
  // "sync <final path>: ...", "close <final path>: ...", "rename <final path>: ...". After a
  // failure the temporary file is gone and the final path unchanged; a second commit fails.
  Result<void> Commit(Replace replace);

 private:
  PendingFile(std::string final_path, std::string temporary_path, UniqueFd fd);
  void Remove();

  std::string final_path_;
  std::string temporary_path_;
  UniqueFd fd_;
  bool pending_ = true;
};

// Replaces (or creates) the file `path` with exactly `bytes` and the permission bits `mode`,
// through a PendingFile committed with Replace::kAllowed: the old file, or none, stays whole
// until the new one is on the disk. A link at `path` is replaced, its target left alone. Fails
// with the PendingFile's errors or "write <path>: ...". Thread-safe for distinct paths; two
// writers of one path leave one of their contents.
Result<void> ReplaceFileDurably(const std::string& path, std::span<const uint8_t> bytes,
                                mode_t mode = 0600);
Result<void> ReplaceFileDurably(const std::string& path, std::string_view text, mode_t mode = 0600);

}  // namespace platform
