/*
 * Launches xdg-open with an address and hands the child process to a detached thread that reaps
 * it.
 */
#include "cmd/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace cmd {

void OpenInBrowser(const std::string& address) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads as end of file at once; standard error is not redirected, so the child's
  // errors still show.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The address is one argument: no shell ever reads it.
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(address.c_str()),
                          nullptr};
  pid_t pid = -1;
  int started = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number directly; on failure there is no child to wait for.
  if (started != 0) return;
  // Without this wait the finished child would stay a zombie while the program runs. The pid is
  // captured by value because the function returns first.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace cmd
