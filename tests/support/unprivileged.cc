/*
 * Runs a callback without root's exemption from permission checks and carries its text back. A
 * process that is not root calls it directly; a root process forks a child that drops its
 * identity, runs the callback and writes the result into a pipe. In that case whatever the
 * callback changes in memory is lost with the child.
 */
#include "tests/support/unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

namespace tovaki::testing {
namespace {

constexpr uid_t kNobody = 65534;

}  // namespace

uid_t UnprivilegedUid() { return geteuid() == 0 ? kNobody : geteuid(); }

std::string AsUnprivilegedUser(const std::string& folder, const std::function<std::string()>& run) {
  if (geteuid() != 0) return run();
  if (!folder.empty() && chown(folder.c_str(), kNobody, kNobody) != 0) {
    return "cannot give nobody the folder";
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "cannot make a pipe";
  const pid_t child = fork();
  if (child < 0) return "cannot fork";
  if (child == 0) {
    close(pipe_fds[0]);
    std::string result = "cannot become nobody";
    // The uid goes last: once it is dropped, the process may no longer change its groups.
    if (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0) {
      if (!folder.empty() && access(folder.c_str(), W_OK | X_OK) != 0) {
        result = "nobody cannot reach " + folder +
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
    // _exit() skips the exit handlers and stdio buffers inherited from the parent.
    _exit(0);
  }
  // While the parent held this end open, read() would never report the end of the data.
  close(pipe_fds[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      result.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR)
      break;
  }
  close(pipe_fds[0]);
  int status = 0;
  // Reaping comes after draining, since a result larger than the pipe's buffer would otherwise
  // block the child forever.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fmt::format("the child as nobody ended with status {}: {}", status, result);
  }
  return result;
}

}  // namespace tovaki::testing
