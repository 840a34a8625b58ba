// 100 sequential gets of 1 KiB through one client, with the connection kept
// between them (reuse) and without, orvex against the raw libcurl loop doing
// the same work, over plain HTTP and HTTPS on loopback. HTTPS needs the run
// under orvex-testhost --trust debian (bench/measure.py does it): its world
// names orvex-fetch's host 127.0.0.1 and trusts the certificate the way
// Debian's administrators add a CA, and there orvex reads the bundle that
// the raw loops are given (checked before anything is timed).
//   orvex-bench-reuse [benchmark flags]   the in-process comparison
//   orvex-bench-reuse serve BYTES         serve BYTES over plain HTTP to every
//                                         request, keeping connections open;
//                                         prints the URL, ends when stdin closes
//   orvex-bench-reuse loop CLIENT URL BYTES N
//                          N gets through one CLIENT (orvex-reuse,
//                          orvex-fresh, raw-reuse, raw-fresh); records
//                          the client and the ms the gets took, object
//                          made and ended included (record.hpp)
// Each client is made, does its gets and ends inside the timing: the first
// get's connection and TLS set-up count, as they do for a caller.

#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <orvex/curl.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "raw.hpp"
#include "record.hpp"
#include "repetitions.hpp"
#include "testworld/reports.hpp"
#include "testworld/server.hpp"
#include "testworld/world.hpp"

namespace {

using orvex_bench::Spread;

constexpr long kTimeoutMs = 60000;
constexpr int kGets = 100;
constexpr std::int64_t kBytes = 1 << 10;
// The system's CA directory and the bundle update-ca-certificates writes
// there: what the raw loops read, named outright.
constexpr const char* kCaDir = "/etc/ssl/certs";
constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

enum Impl { kOrvex, kRaw };

// One client of `impl` makes `gets` gets of `url` in a row; false as soon as
// a body is not `size` bytes.
bool Run(Impl impl, bool reuse, const std::string& url, std::size_t size, int gets) {
  if (impl == kOrvex) {
    orvex::Curl client;
    client.timeout(kTimeoutMs);
    client.reuse(reuse);
    for (int i = 0; i < gets; ++i) {
      if (client.get(url).size() != size) return false;
    }
    return true;
  }
  orvex_bench::RawOptions options;
  options.timeout_ms = kTimeoutMs;
  options.cainfo = kBundle;
  orvex_bench::RawClient raw(reuse);
  for (int i = 0; i < gets; ++i) {
    if (raw.get(url, true, options).size() != size) return false;
  }
  return true;
}

// A server that keeps each connection open for further requests, and its
// URL; nothing for HTTPS outside the test host's world.
struct Served {
  std::unique_ptr<orvex_test::Server> server;
  std::string url;
};

std::optional<Served> Serve(bool https, std::size_t size) {
  std::optional<orvex_test::TlsFiles> tls;
  if (https) {
    if (orvex_test::WorldDir().empty()) return std::nullopt;
    tls = orvex_test::TlsFiles{orvex_test::WorldDir() + "/cert.pem", orvex_test::WorldDir() + "/key.pem"};
  }
  auto body = std::make_shared<std::string>(size, '\0');
  for (std::size_t i = 0; i < size; ++i) (*body)[i] = static_cast<char>(i * 131 + 7);
  orvex_test::Reply reply;
  reply.shared_body = std::move(body);
  reply.keepalive = true;
  Served served{std::make_unique<orvex_test::Server>(reply, tls), ""};
  served.url =
      https ? "https://" + orvex_test::Target().host + ":" + std::to_string(served.server->port()) + "/"
            : served.server->url("/");
  return served;
}

// One server per scheme, made on first use and kept.
const std::string* Url(bool https) {
  static std::map<bool, std::optional<Served>> servers;
  auto found = servers.find(https);
  if (found == servers.end()) found = servers.emplace(https, Serve(https, kBytes)).first;
  return found->second ? &found->second->url : nullptr;
}

// What one fresh orvex get of `url` opens in the CA directory, seen from
// outside the client: each file's name, "(the directory itself)" when it
// lists it. The raw loops read kBundle alone; the comparison is fair only
// when this is that file alone. The process's first get reads the whole
// directory once (the CA check, kept for the process): it comes first,
// unwatched, as it does before the timed loops. The test host has made the
// store just now, and the check holds to a verdict only once the store is
// older than a clock tick of the file system's.
std::set<std::string> OrvexOpensInCaDir(const std::string& url) {
  std::set<std::string> opened;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  orvex::Curl first;
  first.timeout(kTimeoutMs);
  if (first.get(url).size() != static_cast<std::size_t>(kBytes)) opened.insert("(the first get failed)");
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, kCaDir, IN_OPEN) < 0) {
    if (watch >= 0) ::close(watch);
    opened.insert("(cannot watch " + std::string(kCaDir) + ")");
    return opened;
  }
  orvex::Curl client;
  client.timeout(kTimeoutMs);
  if (client.get(url).size() != static_cast<std::size_t>(kBytes)) opened.insert("(the get failed)");
  alignas(inotify_event) std::array<char, 1 << 16> events{};
  for (ssize_t got; (got = ::read(watch, events.data(), events.size())) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
      opened.insert(event->len > 0 ? std::string(event->name) : "(the directory itself)");
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  return opened;
}

void SkipWithoutWorld(benchmark::State& state) {
  state.SkipWithError(
      "HTTPS needs the world of orvex-testhost --trust debian (run through bench/measure.py)");
}

template <Impl impl>
void BM_Hundred(benchmark::State& state) {
  const bool reuse = state.range(1) != 0;
  const std::string* url = Url(state.range(0) != 0);
  if (url == nullptr) return SkipWithoutWorld(state);
  for (auto _ : state) {
    if (!Run(impl, reuse, *url, kBytes, kGets)) {
      state.SkipWithError("short body");
      break;
    }
  }
}

// orvex and raw, both reusing, in pairs that take turns at going first, so
// that both see the same machine at the same moment: the ratio of their
// medians is the figure.
void BM_Paired(benchmark::State& state) {
  const std::string* url = Url(state.range(0) != 0);
  if (url == nullptr) return SkipWithoutWorld(state);
  orvex_bench::TimePairs<std::chrono::duration<double, std::milli>>(state, "ms", [url](bool use_orvex) {
    return Run(use_orvex ? kOrvex : kRaw, true, *url, kBytes, kGets);
  });
}

void Cases(benchmark::internal::Benchmark* b) {
  for (const int https : {0, 1}) {
    for (const int reuse : {0, 1}) b->Args({https, reuse});
  }
  b->ArgNames({"https", "reuse"})->UseRealTime()->Unit(benchmark::kMillisecond);
  Spread(b);
}

BENCHMARK_TEMPLATE(BM_Hundred, kOrvex)->Name("hundred/orvex")->Apply(Cases);
BENCHMARK_TEMPLATE(BM_Hundred, kRaw)->Name("hundred/raw")->Apply(Cases);
BENCHMARK(BM_Paired)
    ->Name("hundred/paired")
    ->ArgName("https")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->Apply(Spread);

int Loop(const std::string& client, const std::string& url, std::size_t size, int gets) {
  const Impl impl = client.rfind("orvex-", 0) == 0 ? kOrvex : kRaw;
  const bool reuse = client.find("-reuse") != std::string::npos;
  const auto start = std::chrono::steady_clock::now();
  const bool whole = Run(impl, reuse, url, size, gets);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (!whole) {
    std::cerr << "short body\n";
    return 1;
  }
  return orvex_bench::Record().add("client", client).add("ms", took.count()).write() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) {
    const auto served = Serve(false, std::stoull(argv[2]));
    std::cout << served->url << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
  }
  if (mode == "loop") {
    const std::vector<std::string> clients = {"orvex-reuse", "orvex-fresh", "raw-reuse", "raw-fresh"};
    if (argc != 6 || std::find(clients.begin(), clients.end(), argv[2]) == clients.end()) {
      std::cerr << "usage: orvex-bench-reuse loop orvex-reuse|orvex-fresh|raw-reuse|raw-fresh URL BYTES N\n";
      return 2;
    }
    return Loop(argv[2], argv[3], std::stoull(argv[4]), std::stoi(argv[5]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (const std::string* https = Url(true)) {
    const auto opened = OrvexOpensInCaDir(*https);
    std::string seen;
    for (const auto& name : opened) seen += (seen.empty() ? "" : ", ") + name;
    if (seen.empty()) seen = "nothing";
    if (opened != std::set<std::string>{"ca-certificates.crt"}) {
      std::cerr << "orvex-bench-reuse: orvex's get opens " << seen << " in " << kCaDir
                << ", not the bundle alone that the raw loops read (" << kBundle << ")\n";
      return 1;
    }
    benchmark::AddCustomContext("ca_file", kBundle);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
