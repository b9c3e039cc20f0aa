// Small helpers for the benchmark programs: time a body over rounds and print rates side by side
// on standard error (standard output may be sent to /dev/null to silence the statement log).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Where the program's figures go: standard error, or a copy of it once QuietLog has sent
// standard error itself to /dev/null.
inline FILE* figures = stderr;

// Keeps standard error for the figures and drops the log lines the operations under test write
// there.
inline void QuietLog() {
  figures = ::fdopen(::dup(2), "w");
  std::setvbuf(figures, nullptr, _IONBF, 0);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  ::close(null);
}

// Writes "<program>: <message>" with the figures and ends the program with status 1.
[[noreturn]] inline void Die(const std::string& message) {
  std::fprintf(figures, "%s: %s\n", program_invocation_short_name, message.c_str());
  std::exit(1);
}

// The value in kilobytes of a field of /proc/self/status ("VmRSS", "VmHWM"), or -1.
inline int64_t StatusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":"))
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Runs each candidate `iterations` times per round, alternating candidates over `rounds` rounds
// so that machine noise falls on all of them alike; returns each one's best rate per second.
inline std::vector<double> CompareRates(const std::vector<std::function<void()>>& candidates,
                                        int iterations, int rounds) {
  std::vector<double> best(candidates.size(), 0);
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      auto start = std::chrono::steady_clock::now();
      for (int n = 0; n < iterations; ++n) candidates[i]();
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      best[i] = std::max(best[i], iterations / seconds);
    }
  }
  return best;
}

// The best time in seconds of `rounds` runs of each candidate, the candidates taking turns.
inline std::vector<double> BestSeconds(const std::vector<std::function<void()>>& candidates,
                                       int rounds) {
  std::vector<double> best(candidates.size(), 1e9);
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      auto start = std::chrono::steady_clock::now();
      candidates[i]();
      best[i] = std::min(
          best[i], std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  return best;
}

// Figures of candidates measured in turns, round after round: `figures[round][candidate]`
// (rates or seconds, as the function that filled it says).
struct Rounds {
  std::vector<std::vector<double>> figures;

  // The candidate's highest figure over the rounds (the best rate).
  double Highest(size_t candidate) const {
    double best = 0;
    for (const auto& round : figures) best = std::max(best, round[candidate]);
    return best;
  }
  // The candidate's lowest figure over the rounds (the best time).
  double Lowest(size_t candidate) const {
    double best = 1e300;
    for (const auto& round : figures) best = std::min(best, round[candidate]);
    return best;
  }
  // The median over the rounds of `a`'s figure over `b`'s of the same round: a ratio never pairs
  // figures of different rounds, whose machine may have been loaded differently.
  double Ratio(size_t a, size_t b) const {
    std::vector<double> ratios;
    for (const auto& round : figures) ratios.push_back(round[a] / round[b]);
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    return n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  }
};

// Runs each candidate `iterations` times per round, alternating candidates over `rounds` rounds;
// returns each round's rate per second of each candidate.
inline Rounds RatesByRound(const std::vector<std::function<void()>>& candidates, int iterations,
                           int rounds) {
  Rounds result;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double>& figures = result.figures.emplace_back();
    for (const auto& candidate : candidates) {
      auto start = std::chrono::steady_clock::now();
      for (int n = 0; n < iterations; ++n) candidate();
      figures.push_back(
          iterations /
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  return result;
}

// Runs each candidate once per round, the candidates taking turns; returns each round's time in
// seconds of each candidate.
inline Rounds SecondsByRound(const std::vector<std::function<void()>>& candidates, int rounds) {
  Rounds result;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double>& figures = result.figures.emplace_back();
    for (const auto& candidate : candidates) {
      auto start = std::chrono::steady_clock::now();
      candidate();
      figures.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  return result;
}

// Prints "ratio <name> <value>" with the figures, the target beside it: `value` is a figure of
// ours over a baseline doing the same work, measured in the same round.
inline void Ratio(const std::string& name, double value, const std::string& target) {
  std::fprintf(figures, "ratio %s %.3f   (target %s)\n", name.c_str(), value, target.c_str());
}

// Prints "rate <name> <value> <unit>" with the figures: a measured figure that is not a ratio.
inline void Rate(const std::string& name, double value, const std::string& unit) {
  std::fprintf(figures, "rate %s %.3f %s\n", name.c_str(), value, unit.c_str());
}

inline void PrintRate(const std::string& name, double rate) {
  std::fprintf(stderr, "%-44s %14.0f /s\n", name.c_str(), rate);
}

// A run's wall time and a peak resident size in kilobytes (what the size means is the caller's).
struct Figure {
  double seconds = 0;
  int64_t peak_kb = 0;
};

// Runs `measure` in a child process and returns the figure it filled in; `measure` returns a
// failure text, empty when it succeeded. Dies, printing the text, when the child fails.
inline Figure MeasureInChild(const std::function<std::string(Figure&)>& measure) {
  int report[2];
  if (::pipe(report) != 0) Die("pipe");
  const pid_t child = ::fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    ::close(report[0]);
    Figure figure;
    const std::string failure = measure(figure);
    if (!failure.empty()) {
      std::fprintf(figures, "%s: %s\n", program_invocation_short_name, failure.c_str());
      _exit(1);
    }
    if (::write(report[1], &figure, sizeof figure) != sizeof figure) _exit(1);
    _exit(0);
  }
  ::close(report[1]);
  Figure figure;
  const bool read = ::read(report[0], &figure, sizeof figure) == sizeof figure;
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("a measured run failed");
  return figure;
}

// Resets the process's peak resident size, so that VmHWM then tells the peak of what follows.
inline void ResetPeakResidentSize() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs `argv` (looked up on PATH) in `folder` (empty: this one), its standard output into
// `output` and its standard error dropped; returns its time and its whole peak resident size.
// Dies when it cannot run or fails.
inline Figure RunTool(const std::vector<std::string>& argv, const std::string& folder = {},
                      const std::string& output = "/dev/null") {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) _exit(126);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(out, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  Figure figure{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                usage.ru_maxrss};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("failed: " + argv[0]);
  return figure;
}

}  // namespace bench
