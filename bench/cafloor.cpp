// The TLS set-up floor of a fresh handle: one HTTPS get of orvex-fetch's URL
// on a fresh handle per iteration, for the libcurl this is linked with
// (bench/CMakeLists.txt builds one per TLS flavour), three ways, and the
// CA choice orvex makes:
//   cafloor/raw-default  raw libcurl with its own default CA settings
//   cafloor/raw-bundle   raw libcurl with CURLOPT_CAINFO the system bundle
//                        (/etc/ssl/certs/ca-certificates.crt), CURLOPT_CAPATH
//                        unset
//   cafloor/orvex        orvex::Curl::get, with whatever CA choice it makes
//   cafloor/check        the choice itself, which orvex makes on its
//                        first get and again when the store changes: the CA
//                        directory read and judged (client/trust.hpp); the
//                        counter "bundle" is 1 where it chose the bundle
//   cafloor/look         what each later get pays for it, the store
//                        unchanged: a look at the directory and the bundle
//                        at most every 10 ms
// Run it under orvex-testhost (bench/measure.py does it, with --trust
// debian, so that the CA directory looks as on a real machine). libcurl's
// and the TLS library's process-wide start-up happen before any timing.
//
// What a program pays is the whole process, the first get's CA work with
// it, which no in-process loop sees:
//   orvex-bench-cafloor-F --one MODE     one get (MODE orvex, raw-bundle or
//                                        raw-default), exit status 0 on
//                                        CURLE_OK
//   orvex-bench-cafloor-F --processes N  N pairs of `--one orvex` and
//                                        `--one raw-bundle` processes, in
//                                        turns, each timed from spawn to
//                                        exit; prints one JSON line with
//                                        both medians (ms) and the median
//                                        of the pairs' ratios, and their
//                                        least and greatest

#include <benchmark/benchmark.h>
#include <orvex/curl.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "raw.hpp"
#include "repetitions.hpp"
#include "target.hpp"
#include "trust.hpp"

namespace {

constexpr long kTimeoutMs = 5000;
constexpr const char* kDir = "/etc/ssl/certs";
constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

enum Mode { kRawDefault, kRawBundle, kOrvex };

// One get on a fresh client; CURLE_OK or the failure.
CURLcode OneGet(Mode mode) {
  if (mode == kOrvex) {
    orvex::Curl client;
    client.timeout(kTimeoutMs);
    const std::string body = client.get(orvex_fetch::kUrl);
    benchmark::DoNotOptimize(body.data());
    return client.lastresult();
  }
  orvex_bench::RawClient raw;
  orvex_bench::RawOptions options;
  options.timeout_ms = kTimeoutMs;
  if (mode == kRawBundle) options.cainfo = kBundle;
  const std::string body = raw.get(orvex_fetch::kUrl, true, options);
  benchmark::DoNotOptimize(body.data());
  return raw.result();
}

template <Mode mode>
void BM_FreshGet(benchmark::State& state) {
  for (auto _ : state) {
    const CURLcode code = OneGet(mode);
    if (code != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(code));
      break;
    }
  }
}

void BM_Check(benchmark::State& state) {
  const orvex::trust::TlsLibrary* const tls = orvex::trust::GnuTls();
  if (tls == nullptr) {
    state.SkipWithError("no GnuTLS 3.7 in this process");
    return;
  }
  bool chosen = false;
  for (auto _ : state) {
    chosen = orvex::trust::BundleStandsIn(orvex::trust::Read(kDir), *tls);
    benchmark::DoNotOptimize(chosen);
  }
  state.counters["bundle"] = chosen ? 1 : 0;
}

// What each get pays once the verdict stands: a look at the store, at
// most every 10 ms.
void BM_Look(benchmark::State& state) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  bool chosen = false;
  for (auto _ : state) {
    const char* const bundle = orvex::trust::Bundle(easy.get());
    chosen = bundle != nullptr;
    benchmark::DoNotOptimize(bundle);
  }
  state.counters["bundle"] = chosen ? 1 : 0;
}

void Timed(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
  orvex_bench::Spread(b);
}

BENCHMARK_TEMPLATE(BM_FreshGet, kRawDefault)->Name("cafloor/raw-default")->Apply(Timed);
BENCHMARK_TEMPLATE(BM_FreshGet, kRawBundle)->Name("cafloor/raw-bundle")->Apply(Timed);
BENCHMARK_TEMPLATE(BM_FreshGet, kOrvex)->Name("cafloor/orvex")->Apply(Timed);
BENCHMARK(BM_Check)->Name("cafloor/check")->Apply(Timed);
BENCHMARK(BM_Look)
    ->Name("cafloor/look")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2)
    ->Apply(orvex_bench::Spread);

// A whole process of `self --one mode`, from spawn to exit, in ms; negative
// when it failed.
double TimedProcess(const char* self, const char* mode) {
  std::string path = self;
  std::string one = "--one";
  std::string name = mode;
  std::vector<char*> argv = {path.data(), one.data(), name.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int Processes(const char* self, int pairs) {
  std::vector<double> orvex;
  std::vector<double> raw;
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    // Each goes first in turn, so that neither always meets a warmer cache.
    const bool orvex_first = i % 2 == 0;
    const double first = TimedProcess(self, orvex_first ? "orvex" : "raw-bundle");
    const double second = TimedProcess(self, orvex_first ? "raw-bundle" : "orvex");
    if (first < 0 || second < 0) {
      std::fprintf(stderr, "orvex-bench-cafloor: a one-get process failed\n");
      return 1;
    }
    orvex.push_back(orvex_first ? first : second);
    raw.push_back(orvex_first ? second : first);
    ratios.push_back(orvex.back() / raw.back());
  }
  std::printf(
      "{\"pairs\": %d, \"orvex_ms\": %.3f, \"raw_bundle_ms\": %.3f, \"ratio\": %.3f, \"ratio_min\": %.3f, "
      "\"ratio_max\": %.3f}\n",
      pairs, orvex_bench::Median(orvex), orvex_bench::Median(raw), orvex_bench::Median(ratios),
      *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--one") == 0) {
    const std::string mode = argv[2];
    if (mode != "orvex" && mode != "raw-bundle" && mode != "raw-default") return 2;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const CURLcode code = OneGet(mode == "orvex" ? kOrvex : mode == "raw-bundle" ? kRawBundle : kRawDefault);
    curl_global_cleanup();
    return code == CURLE_OK ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--processes") == 0) {
    const int pairs = std::atoi(argv[2]);
    return pairs > 0 && pairs <= 1000 ? Processes("/proc/self/exe", pairs) : 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("libcurl", curl_version());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
