// Helpers for benchmark programs: run a figure and its baseline alternately
// for a number of rounds and print the medians as one BENCH line,
//
//   BENCH <name> ratio=<project/baseline> project=<x> baseline=<y> unit=<u>
//
//   bench::Compare("ping_1_task", "req/s", 3,
//                  [] { return PingProject(); }, [] { return PingRaw(); });
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline void Print(const std::string& name, double project, double baseline, const std::string& unit) {
  // A zero baseline (no threads, no memory) gives "inf" unless both are zero.
  std::string ratio = baseline != 0 ? std::to_string(project / baseline) : (project == 0 ? "1" : "inf");
  std::printf("BENCH %s ratio=%s project=%.4g baseline=%.4g unit=%s\n", name.c_str(), ratio.c_str(), project,
              baseline, unit.c_str());
  std::fflush(stdout);
}

// Prints the medians of figures measured elsewhere.
inline void Report(const std::string& name, const std::vector<double>& project, const std::vector<double>& baseline,
                   const std::string& unit) {
  Print(name, Median(project), Median(baseline), unit);
}

// Runs project and baseline alternately (baseline first in odd rounds) and
// prints the medians.
inline void Compare(const std::string& name, const std::string& unit, int rounds,
                    const std::function<double()>& project, const std::function<double()>& baseline) {
  std::vector<double> p, b;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2) {
      b.push_back(baseline());
      p.push_back(project());
    } else {
      p.push_back(project());
      b.push_back(baseline());
    }
  }
  Print(name, Median(p), Median(b), unit);
}

// Seconds taken by fn.
inline double Seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
