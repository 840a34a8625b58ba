// Where the time of one HTTPS get of orvex-fetch's URL goes, from libcurl's
// own timers, for the libcurl this is linked with (bench/CMakeLists.txt
// builds one per TLS flavour). Run it under orvex-testhost.
//   orvex-bench-phases one [ca-only]  one raw get; records the bundle, its
//                                     result, then resolve, connect, TLS
//                                     done, first byte and total, in
//                                     microseconds from the start. With
//                                     ca-only, the test host's CA alone
//                                     replaces the system's bundle (to
//                                     measure the bundle's loading).
//   orvex-bench-phases together       the program's gets at once, each in a
//                                     thread with a fresh handle; records the
//                                     wall and CPU time in ms and the bodies
//                                     that arrived
// Records are one JSON object a line (record.hpp).

#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "raw.hpp"
#include "record.hpp"
#include "target.hpp"
#include "testworld/reports.hpp"

namespace {

double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string world = orvex_test::WorldDir();
  if (mode == "one" && (argc == 2 || (argc == 3 && std::string(argv[2]) == "ca-only" && !world.empty()))) {
    const std::string ca = argc == 3 ? world + "/ca.pem" : "";
    orvex_bench::RawClient raw;
    orvex_bench::RawOptions options;
    options.timeout_ms = orvex_fetch::kTimeoutMs;
    if (!ca.empty()) options.cainfo = ca.c_str();
    orvex_bench::Phases p;
    raw.get(orvex_fetch::kUrl, true, options, &p);
    const bool written = orvex_bench::Record()
                             .add("bundle", ca.empty() ? "system" : "ca-only")
                             .add("result", raw.result())
                             .add("resolved_us", static_cast<double>(p.resolved))
                             .add("connected_us", static_cast<double>(p.connected))
                             .add("secured_us", static_cast<double>(p.secured))
                             .add("first_byte_us", static_cast<double>(p.first_byte))
                             .add("total_us", static_cast<double>(p.total))
                             .write();
    return written ? 0 : 1;
  }
  if (mode == "together" && argc == 2) {
    const double cpu = CpuMs();
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> ok(orvex_fetch::kTasks, 0);
    std::vector<std::thread> threads;
    for (auto& flag : ok) {
      threads.emplace_back([&flag] {
        orvex_bench::RawClient raw;
        orvex_bench::RawOptions options;
        options.timeout_ms = orvex_fetch::kTimeoutMs;
        raw.get(orvex_fetch::kUrl, true, options);
        flag = raw.result() == CURLE_OK ? 1 : 0;
      });
    }
    for (auto& t : threads) t.join();
    const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
    int bodies = 0;
    for (const int flag : ok) bodies += flag;
    const bool written = orvex_bench::Record()
                             .add("wall_ms", wall.count())
                             .add("cpu_ms", CpuMs() - cpu)
                             .add("bodies", bodies)
                             .write();
    return written ? 0 : 1;
  }
  std::cerr << "usage: orvex-bench-phases one [ca-only] | together (ca-only under orvex-testhost)\n";
  return 2;
}
