/*
 * Gives archive tests a scratch folder that lives as long as its object, a way to run an outside
 * program and collect what it prints, and repeatable content to pack. RunTool keeps a fixed order:
 * start the child, drain its output to the end, then reap it.
 */
#include "tests/support/archive_tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

extern char** environ;

namespace tovaki::testing {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovaki_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempFolder::~TempFolder() { std::filesystem::remove_all(path_); }

ToolRun RunTool(const std::vector<std::string>& argv) {
  ToolRun run;
  int pipe_ends[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by adddup2 do not
  // carry the flag, so its output and error stay open.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return run;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before reading, or read would never report end of file.
  close(pipe_ends[1]);
  if (spawned != 0) {
    close(pipe_ends[0]);
    run.output = "could not start " + argv[0];
    return run;
  }
  char buffer[4096];
  ssize_t count;
  // Drained before waitpid: a child that fills the pipe blocks on its write and would never exit.
  while ((count = read(pipe_ends[0], buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
    if (count > 0) run.output.append(buffer, static_cast<size_t>(count));
  }
  close(pipe_ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  // Takes the top byte of each 32-bit draw; the standard fixes mt19937's sequence, so a seed
  // always gives the same bytes.
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random() >> 24);
  return bytes;
}

std::vector<uint8_t> TextBytes(size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "line " + std::to_string(line) + " of the text that compresses well\n";
  }
  text.resize(size);
  return {text.begin(), text.end()};
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tovaki::testing
