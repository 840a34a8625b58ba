// Where the time of one HTTPS get goes, from libcurl's own timers, for the
// libcurl this is linked with (bench/CMakeLists.txt builds one per TLS
// flavour):
//   orvex-bench-phases one URL [CAFILE]  one raw get; prints resolve, connect,
//                                        TLS done, first byte and total, in
//                                        microseconds from the start. With
//                                        CAFILE, that bundle replaces the
//                                        system's (to measure its loading).
//   orvex-bench-phases four URL          four raw gets at once, each in a thread
//                                        with a fresh handle; prints the wall
//                                        and CPU time in ms and the bodies that
//                                        arrived

#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "raw.hpp"

namespace {

double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "one" && (argc == 3 || argc == 4)) {
    orvex_bench::RawClient raw;
    orvex_bench::RawOptions options;
    options.timeout_ms = 600;
    if (argc == 4) options.cainfo = argv[3];
    orvex_bench::Phases p;
    raw.get(argv[2], true, options, &p);
    std::cout << raw.result() << ' ' << p.resolved << ' ' << p.connected << ' ' << p.secured << ' '
              << p.first_byte << ' ' << p.total << '\n';
    return 0;
  }
  if (mode == "four" && argc == 3) {
    const std::string url = argv[2];
    const double cpu = CpuMs();
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> ok(4, 0);
    std::vector<std::thread> threads;
    for (auto& flag : ok) {
      threads.emplace_back([&flag, &url] {
        orvex_bench::RawClient raw;
        orvex_bench::RawOptions options;
        options.timeout_ms = 600;
        raw.get(url, true, options);
        flag = raw.result() == CURLE_OK ? 1 : 0;
      });
    }
    for (auto& t : threads) t.join();
    const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
    std::cout << wall.count() << ' ' << CpuMs() - cpu << ' ' << ok[0] + ok[1] + ok[2] + ok[3] << '\n';
    return 0;
  }
  std::cerr << "usage: orvex-bench-phases one URL [CAFILE] | four URL\n";
  return 2;
}
