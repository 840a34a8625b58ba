// The TLS set-up floor of a fresh handle: one HTTPS get of orvex-fetch's URL
// on a fresh handle per iteration, for the libcurl this is linked with
// (bench/CMakeLists.txt builds one per TLS flavour), three ways, and the
// CA choice orvex makes:
//   cafloor/raw-default  raw libcurl with its own default CA settings
//   cafloor/raw-bundle   raw libcurl with CURLOPT_CAINFO the system bundle
//                        (/etc/ssl/certs/ca-certificates.crt), CURLOPT_CAPATH
//                        unset
//   cafloor/orvex        orvex::Curl::get, with whatever CA choice it makes
//   cafloor/check        the choice itself, which orvex makes once per
//                        process, on its first get: libcurl's defaults read
//                        from a fresh handle, the CA directory read and
//                        judged (client/trust.hpp); the counter "bundle" is
//                        1 where it chose the bundle
// Run it under orvex-testhost (bench/measure.py does it, with --trust
// debian, so that the CA directory looks as on a real machine). libcurl's
// and the TLS library's process-wide start-up happen before any timing.

#include <benchmark/benchmark.h>
#include <orvex/curl.hpp>

#include <memory>
#include <string>

#include "raw.hpp"
#include "repetitions.hpp"
#include "target.hpp"
#include "trust.hpp"

namespace {

constexpr long kTimeoutMs = 5000;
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
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  bool chosen = false;
  for (auto _ : state) {
    const std::string bundle = orvex::trust::Bundle(easy.get());
    chosen = !bundle.empty();
    benchmark::DoNotOptimize(bundle.data());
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

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("libcurl", curl_version());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
