// What the Google Benchmark programs here share: the median of a run's own
// samples, and min and max over repetitions besides Google Benchmark's own
// aggregates, which the tables show as the spread.

#ifndef ORVEX_BENCH_REPETITIONS_HPP
#define ORVEX_BENCH_REPETITIONS_HPP

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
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

}  // namespace orvex_bench

#endif  // ORVEX_BENCH_REPETITIONS_HPP
