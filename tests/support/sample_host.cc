#include "tests/support/sample_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tovaki::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Test programs and benchmarks live in <build>/tests and <build>/bench; the programs in
// <build>/bin.
fs::path BinFolder() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

// A link where the folders share a file system (the program is large), a copy otherwise.
void Place(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_hard_link(from, to, error);
  if (error) fs::copy_file(from, to);
}

bool Ended(pid_t pid, bool block) {
  int status = 0;
  return waitpid(pid, &status, block ? 0 : WNOHANG) == pid;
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
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start tovaki-sample: ") + std::strerror(spawned));
  }

  const std::string marker = "interface : http://";
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (true) {
    std::string text = Stderr();
    if (size_t at = text.find(marker); at != std::string::npos) {
      size_t end = text.find('\n', at);
      if (end != std::string::npos) {
        address_ = text.substr(at + marker.size() - 7, end - at - marker.size() + 7);
        return;
      }
    }
    if (Ended(pid_, false)) {
      pid_ = -1;
      throw std::runtime_error("tovaki-sample ended before serving the interface:\n" + text);
    }
    if (Clock::now() > deadline) {
      throw std::runtime_error("tovaki-sample printed no interface address:\n" + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SampleHost::~SampleHost() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!Ended(pid_, false)) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        Ended(pid_, true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::string SampleHost::Stderr() const {
  std::ifstream in(folder_.Join("stderr.txt"));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tovaki::testing
