/*
 * Starts the sample host as a child process and ties its life to a C++ object. The constructor
 * lays out a private program folder, spawns the program with a trimmed environment and polls its
 * standard error, kept in a file, until the interface address shows up there. Stop and the
 * destructor both end the child by signal and wait for it; a pid_ of -1 tells them that there is
 * none to end.
 */
#include "tests/support/sample_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/wait.h"

extern char** environ;

namespace tovaki::testing {
namespace {

namespace fs = std::filesystem;

// Test programs and benchmarks live in <build>/tests and <build>/bench; the programs in
// <build>/bin.
fs::path BinFolder() {
  // Goes by the running binary and not by the current folder: <build>/tests/x leads to
  // <build>/bin.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

// A link where the folders share a file system (the program is large), a copy otherwise.
void Place(const fs::path& from, const fs::path& to) {
  std::error_code error;
  // The error_code overload keeps a refused link from throwing; the copy throws if it fails as
  // well.
  fs::create_hard_link(from, to, error);
  if (error) fs::copy_file(from, to);
}

}  // namespace

SampleHost::SampleHost(std::vector<std::string> arguments) {
  const fs::path bin = folder_.Join("bin");
  fs::create_directories(bin);
  Place(BinFolder() / "tovaki-sample", bin / "tovaki-sample");
  Place(BinFolder() / "tovaki-call", bin / "tovaki-call");
  fs::copy(BinFolder() / "assets", bin / "assets", fs::copy_options::recursive);

  std::vector<std::string> args = {(bin / "tovaki-sample").string(), "--interface-port", "0"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // These pointers refer to the strings in args, which must not change or grow until the spawn is
  // done.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // No display: the host runs without a window and opens no browser. Its temporary files (the
  // stand-in's certificate) go into the scratch folder: a stopped host leaves them behind.
  const fs::path temporary = folder_.Join("tmp");
  fs::create_directories(temporary);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, "DISPLAY=", 8) != 0 &&
        std::strncmp(*entry, "WAYLAND_DISPLAY=", 16) != 0 &&
        std::strncmp(*entry, "TMPDIR=", 7) != 0)
      environment.emplace_back(*entry);
  }
  environment.push_back("TMPDIR=" + temporary.string());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string log = folder_.Join("stderr.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // A file, unlike a pipe, needs no reader to keep the host from blocking, and Stderr() can read
  // it again from the start.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start tovaki-sample: ") + std::strerror(spawned));
  }

  const std::string marker = "interface : http://";
  std::string text;
  bool ended = false;
  const bool printed = WaitUntil(
      [&] {
        text = Stderr();
        if (size_t at = text.find(marker); at != std::string::npos) {
          // Without the newline the host may still be in the middle of writing the address.
          if (size_t end = text.find('\n', at); end != std::string::npos) {
            address_ = text.substr(at + marker.size() - 7, end - at - marker.size() + 7);
            return true;
          }
        }
        ended = WaitForExit(pid_, std::chrono::milliseconds(0));
        return ended;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10));
  if (ended) {
    pid_ = -1;
    throw std::runtime_error("tovaki-sample ended before serving the interface:\n" + text);
  }
  if (!printed) throw std::runtime_error("tovaki-sample printed no interface address:\n" + text);
}

SampleHost::~SampleHost() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!WaitForExit(pid_, std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      WaitForExit(pid_, kPatience);
    }
  }
}

std::optional<int> SampleHost::Stop(int signal) {
  if (pid_ <= 0) return std::nullopt;
  kill(pid_, signal);
  int status = 0;
  if (!WaitForExit(pid_, std::chrono::seconds(10), &status)) return std::nullopt;
  // Forgets the id once the host has ended, as the system may give it to another process, which
  // the destructor would then signal.
  pid_ = -1;
  return status;
}

std::string SampleHost::Stderr() const {
  std::ifstream in(folder_.Join("stderr.txt"));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tovaki::testing
