// Console output, plus each benchmark's real time per iteration (the median
// when repetitions are aggregated, else the best run), so a benchmark program
// can print its ratios to the peers measured in the same run.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        // Aggregates report per-iteration times already (iterations = repetitions).
        times[name] = r.real_accumulated_time / double(r.iterations);
        medians[name] = true;
        continue;
      }
      if (r.run_type != Run::RT_Iteration || r.iterations <= 0 || medians.count(name)) continue;
      const double t = r.real_accumulated_time / double(r.iterations);
      auto it = times.find(name);
      if (it == times.end() || t < it->second) times[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "a / b = N.NNx", the time of a over the time of b; nothing when
  // either did not run.
  void Ratio(const std::string& a, const std::string& b) const {
    auto x = times.find(a);
    auto y = times.find(b);
    if (x == times.end() || y == times.end() || y->second <= 0) return;
    std::printf("%-28s / %-28s = %6.2fx\n", a.c_str(), b.c_str(), x->second / y->second);
  }

  std::map<std::string, double> times;

 private:
  std::map<std::string, bool> medians;
};
