// Starting helper programs and measuring an address with wrk (Debian's), for the benchmarks of
// the HTTP servers. A failure ends the benchmark with its reason on standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

[[noreturn]] inline void Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Starts `args` (found on PATH) with standard output and error into the file `output`; returns
// its process id.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& output) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    Fail("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// What one wrk run measured.
struct Load {
  double requests_per_second = 0;
  double p99_ms = 0;
};

// Runs wrk against `url` for `seconds` with `connections` open connections (its output kept in
// `folder`); prints wrk's report when it saw errors or answers other than 2xx.
inline Load RunWrk(const std::string& url, int seconds, int connections,
                   const std::filesystem::path& folder) {
  std::string output = (folder / "wrk.out").string();
  pid_t pid = Spawn({"wrk", "-t4", "-c" + std::to_string(connections),
                     "-d" + std::to_string(seconds) + "s", "--latency", url},
                    output);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("wrk failed");
  }
  std::ifstream in(output);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::smatch match;
  Load load;
  if (std::regex_search(text, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    load.requests_per_second = std::atof(match[1].str().c_str());
  }
  if (std::regex_search(text, match, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) {
    double value = std::atof(match[1].str().c_str());
    load.p99_ms = match[2] == "us" ? value / 1000 : match[2] == "s" ? value * 1000 : value;
  }
  if (text.find("Non-2xx") != std::string::npos ||
      text.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "%s", text.c_str());
  }
  if (load.requests_per_second == 0) Fail("wrk printed no rate:\n" + text);
  return load;
}

}  // namespace bench
