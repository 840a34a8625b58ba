// orvex::Curl::get against the raw libcurl loop doing the same work, over
// plain HTTP and HTTPS on loopback, plus the memcpy ceiling for large bodies.
// HTTPS needs the run under orvex-testhost (bench/measure.py does it), whose
// world names orvex-fetch's host 127.0.0.1 and trusts its certificate.
// Repetitions report min and max besides Google Benchmark's own aggregates.

#include <benchmark/benchmark.h>
#include <orvex/curl.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "raw.hpp"
#include "repetitions.hpp"
#include "testworld/reports.hpp"
#include "testworld/server.hpp"
#include "testworld/world.hpp"

namespace {

using orvex_bench::Spread;

constexpr long kTimeoutMs = 60000;

// One server per scheme and body size, made on first use and kept.
const std::string* Url(bool https, std::size_t size) {
  static std::map<std::pair<bool, std::size_t>, std::pair<std::unique_ptr<orvex_test::Server>, std::string>>
      servers;
  auto& entry = servers[{https, size}];
  if (!entry.first) {
    std::optional<orvex_test::TlsFiles> tls;
    if (https) {
      if (orvex_test::WorldDir().empty()) return nullptr;
      tls = orvex_test::TlsFiles{orvex_test::WorldDir() + "/cert.pem", orvex_test::WorldDir() + "/key.pem"};
    }
    orvex_test::Reply reply;
    auto body = std::make_shared<std::string>(size, '\0');
    for (std::size_t i = 0; i < size; ++i) (*body)[i] = static_cast<char>(i * 131 + 7);
    reply.shared_body = std::move(body);
    entry.first = std::make_unique<orvex_test::Server>(reply, tls);
    entry.second =
        https ? "https://" + orvex_test::Target().host + ":" + std::to_string(entry.first->port()) + "/"
              : entry.first->url("/");
  }
  return &entry.second;
}

enum Impl { kOrvex, kRaw, kRawNoCopy };

// The two clients under comparison, with the same time limit, and the URL
// that the benchmark's arguments (https, bytes) name.
struct Setup {
  explicit Setup(benchmark::State& state)
      : size(static_cast<std::size_t>(state.range(1))), url(Url(state.range(0) != 0, size)) {
    if (url == nullptr)
      state.SkipWithError("HTTPS needs the world of orvex-testhost (run through bench/measure.py)");
    orvex.timeout(kTimeoutMs);
    options.timeout_ms = kTimeoutMs;
  }
  std::string get(Impl impl) {
    return impl == kOrvex ? orvex.get(*url) : raw.get(*url, impl == kRaw, options);
  }

  std::size_t size;
  const std::string* url;
  orvex::Curl orvex;
  orvex_bench::RawClient raw;
  orvex_bench::RawOptions options;
};

template <Impl impl>
void BM_Get(benchmark::State& state) {
  Setup setup(state);
  if (setup.url == nullptr) return;
  for (auto _ : state) {
    std::string body = setup.get(impl);
    if (body.size() != setup.size) {
      state.SkipWithError("short body");
      break;
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}

// orvex and raw in pairs, taking turns at going first, so that both see the
// same machine at the same moment: the ratio of their medians is the figure.
void BM_Paired(benchmark::State& state) {
  Setup setup(state);
  if (setup.url == nullptr) return;
  orvex_bench::TimePairs<std::chrono::duration<double, std::micro>>(state, "us", [&setup](bool use_orvex) {
    return setup.get(use_orvex ? kOrvex : kRaw).size() == setup.size;
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * state.range(1));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (const int https : {0, 1}) {
    for (const std::int64_t size : {0LL, 1LL << 10, 1LL << 20}) b->Args({https, size});
  }
  b->ArgNames({"https", "bytes"})->UseRealTime()->Unit(benchmark::kMicrosecond);
  Spread(b);
}

// A 64 MiB get takes ~0.1 s: give each repetition enough pairs to matter.
void HugeSizes(benchmark::internal::Benchmark* b) {
  for (const int https : {0, 1}) b->Args({https, 64LL << 20});
  b->ArgNames({"https", "bytes"})->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
  Spread(b);
}

void LargeSizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t size : {64LL << 20, 256LL << 20}) b->Args({0, size});
  b->ArgNames({"https", "bytes"})->UseRealTime()->Unit(benchmark::kMillisecond);
  Spread(b);
}

BENCHMARK(BM_Paired)->Name("get/paired")->Apply(Sizes);
BENCHMARK(BM_Paired)->Name("get/paired")->Apply(HugeSizes);
BENCHMARK_TEMPLATE(BM_Get, kOrvex)->Name("large/orvex")->Apply(LargeSizes);
BENCHMARK_TEMPLATE(BM_Get, kRaw)->Name("large/raw")->Apply(LargeSizes);
BENCHMARK_TEMPLATE(BM_Get, kRawNoCopy)->Name("large/raw_nocopy")->Apply(LargeSizes);

// The ceiling for a body handed over in memory: copying it into memory that
// has never been touched, as a growing body is.
void BM_MemcpyFresh(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string source(size, 'x');
  for (auto _ : state) {
    const std::unique_ptr<char, decltype(&std::free)> fresh(static_cast<char*>(std::malloc(size)),
                                                            &std::free);
    std::memcpy(fresh.get(), source.data(), size);
    benchmark::DoNotOptimize(fresh.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemcpyFresh)
    ->Name("large/memcpy")
    ->ArgName("bytes")
    ->Arg(64LL << 20)
    ->Arg(256LL << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(Spread);

}  // namespace

BENCHMARK_MAIN();
