// Small helpers for the benchmark programs: time a body over rounds and print rates side by side
// on standard error (standard output may be sent to /dev/null to silence the statement log).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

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

inline void PrintRate(const std::string& name, double rate) {
  std::fprintf(stderr, "%-44s %14.0f /s\n", name.c_str(), rate);
}

inline void PrintRatio(const std::string& name, double ratio, const std::string& target) {
  std::fprintf(stderr, "%-44s %14.3f   (target %s)\n", name.c_str(), ratio, target.c_str());
}

}  // namespace bench
