// Helpers for benchmark programs: run a figure and its baseline alternately
// for at least kMinRounds rounds and print one BENCH line,
//
//   BENCH <name> ratio=<r> project=<x> baseline=<y> unit=<u> min=<a> max=<b> rounds=<n> [unsure=1]
//
// ratio is the median of the rounds' ratios (project over baseline of the
// same round), project and baseline the medians of each side; min and max
// are the smallest and largest ratio of a round. A line whose spread
// (max - min) is wider than its distance from 1 ends in "unsure=1": its
// rounds do not tell the two apart.
//
//   bench::Compare("ping_1_task", "req/s", 5,
//                  [] { return PingProject(); }, [] { return PingRaw(); });
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Fewer rounds than this give medians that swing between runs.
constexpr int kMinRounds = 5;

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The ratio of one round. A zero baseline (no threads, no memory) gives
// infinity unless both are zero.
inline double RoundRatio(double project, double baseline) {
  if (baseline != 0) return project / baseline;
  return project == 0 ? 1 : INFINITY;
}

struct Spread {
  double ratio = 1, min = 1, max = 1;
  int rounds = 0;
  // The rounds do not tell project from baseline.
  bool unsure() const { return max - min > std::fabs(ratio - 1); }
};

// The spread of ratios given round by round.
inline Spread SpreadOf(const std::vector<double>& ratios) {
  Spread s;
  if (ratios.empty()) return s;
  s.ratio = Median(ratios);
  s.min = *std::min_element(ratios.begin(), ratios.end());
  s.max = *std::max_element(ratios.begin(), ratios.end());
  s.rounds = static_cast<int>(ratios.size());
  return s;
}

// The spread of paired rounds: project[i] and baseline[i] came from round i.
inline Spread SpreadOf(const std::vector<double>& project, const std::vector<double>& baseline) {
  std::vector<double> ratios;
  for (size_t i = 0; i < std::min(project.size(), baseline.size()); ++i)
    ratios.push_back(RoundRatio(project[i], baseline[i]));
  return SpreadOf(ratios);
}

inline std::string Fields(const Spread& s) {
  char buf[128];
  std::snprintf(buf, sizeof buf, " min=%.4g max=%.4g rounds=%d%s", s.min, s.max, s.rounds,
                s.unsure() ? " unsure=1" : "");
  return buf;
}

// One line of figures whose ratio and spread were worked out by the caller.
inline void PrintSpread(const std::string& name, const Spread& s, double project, double baseline,
                        const std::string& unit) {
  std::printf("BENCH %s ratio=%.4g project=%.4g baseline=%.4g unit=%s%s\n", name.c_str(), s.ratio, project, baseline,
              unit.c_str(), Fields(s).c_str());
  std::fflush(stdout);
}

// Prints the figures of paired rounds measured elsewhere.
inline void Report(const std::string& name, const std::vector<double>& project, const std::vector<double>& baseline,
                   const std::string& unit) {
  PrintSpread(name, SpreadOf(project, baseline), Median(project), Median(baseline), unit);
}

// Runs project and baseline alternately (baseline first in odd rounds),
// at least kMinRounds rounds, and prints the line.
inline void Compare(const std::string& name, const std::string& unit, int rounds,
                    const std::function<double()>& project, const std::function<double()>& baseline) {
  std::vector<double> p, b;
  rounds = std::max(rounds, kMinRounds);
  for (int r = 0; r < rounds; ++r) {
    if (r % 2) {
      b.push_back(baseline());
      p.push_back(project());
    } else {
      p.push_back(project());
      b.push_back(baseline());
    }
  }
  Report(name, p, b, unit);
}

// Seconds taken by fn.
inline double Seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
