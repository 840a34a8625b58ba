// What the Google Benchmark programs here share: the median of a run's own
// samples, min and max over repetitions besides Google Benchmark's own
// aggregates, which the tables show as the spread, and orvex timed against
// raw libcurl in pairs.

#ifndef ORVEX_BENCH_REPETITIONS_HPP
#define ORVEX_BENCH_REPETITIONS_HPP

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace orvex_bench {

inline double Median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::nth_element(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(xs.size() / 2), xs.end());
  return xs[xs.size() / 2];
}

inline void Spread(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min",
                       [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max",
                       [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

// Times orvex and raw in pairs that take turns at going first, so that both
// see the same machine at the same moment, and records the medians as the
// counters orvex_UNIT and raw_UNIT and their ratio as "ratio". `one(orvex)`
// does one timed piece of work and says whether its body came back whole;
// a short one ends the benchmark with an error.
template <class Duration, class One>
void TimePairs(benchmark::State& state, const std::string& unit, One one) {
  std::vector<double> orvex;
  std::vector<double> raw;
  bool orvex_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool use_orvex = (turn == 0) == orvex_first;
      const auto start = std::chrono::steady_clock::now();
      const bool whole = one(use_orvex);
      const Duration took = std::chrono::steady_clock::now() - start;
      if (!whole) {
        state.SkipWithError("short body");
        return;
      }
      (use_orvex ? orvex : raw).push_back(took.count());
    }
    orvex_first = !orvex_first;
  }
  const double o = Median(orvex);
  const double r = Median(raw);
  state.counters["orvex_" + unit] = o;
  state.counters["raw_" + unit] = r;
  state.counters["ratio"] = r > 0 ? o / r : 0;
}

}  // namespace orvex_bench

#endif  // ORVEX_BENCH_REPETITIONS_HPP
