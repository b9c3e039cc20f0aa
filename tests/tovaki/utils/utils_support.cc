/*
 * Gives tests a temporary folder of their own and a way to run code that permission bits can stop.
 * The folder lives as long as its ScratchFolder object. When the process is root, the callback
 * runs in a forked child, and its text comes back to the parent through a pipe.
 */
#include "utils_support.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace tovaki::utils::testing {

ScratchFolder::ScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovaki_utils_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {

// Gives the owner full rights on every folder below `folder`, so that removal can enter them.
void OpenUp(const std::filesystem::path& folder) {
  std::error_code ignored;
  // Rights come before the listing, because a folder of mode 0 cannot be read. Links are not
  // followed below, which keeps the change inside the scratch folder.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) OpenUp(entry.path());
  }
}

}  // namespace

ScratchFolder::~ScratchFolder() {
  OpenUp(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScratchFolder::WriteFile(const std::string& relative, const std::string& content) const {
  std::ofstream(Join(relative), std::ios::binary) << content;
}

std::string AsUnprivilegedUser(const ScratchFolder& scratch,
                               const std::function<std::string()>& run) {
  if (geteuid() != 0) return run();
  constexpr uid_t kNobody = 65534;
  if (chown(scratch.path().c_str(), kNobody, kNobody) != 0) return "cannot give nobody the folder";
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "cannot make a pipe";
  const pid_t child = fork();
  if (child < 0) return "cannot fork";
  if (child == 0) {
    close(pipe_fds[0]);
    std::string result = "cannot become nobody";
    // Groups go first and the user last: after setuid the process no longer has the right to
    // change its groups.
    if (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0) {
      if (access(scratch.path().c_str(), W_OK | X_OK) != 0) {
        result = "nobody cannot reach " + scratch.path() +
                 ": every folder above it must be searchable by others";
      } else {
        try {
          result = run();
        } catch (const std::exception& error) {
          result = std::string("threw: ") + error.what();
        }
      }
    }
    for (size_t written = 0; written < result.size();) {
      const ssize_t n = write(pipe_fds[1], result.data() + written, result.size() - written);
      if (n <= 0) _exit(1);
      written += static_cast<size_t>(n);
    }
    // _exit keeps the child from running the parent's exit handlers or flushing its copied output
    // buffers.
    _exit(0);
  }
  // With this end still open, the read loop below would never see the end of the data.
  close(pipe_fds[1]);
  std::string result;
  char buffer[4096];
  // The pipe is drained before waitpid: a result larger than the pipe holds would otherwise block
  // the child for good.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      result.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR)
      break;
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The text shows the raw wait status, so an exit code of 1 appears as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fmt::format("the child as nobody ended with status {}: {}", status, result);
  }
  return result;
}

}  // namespace tovaki::utils::testing
