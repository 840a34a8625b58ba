// What orvex-fetch is measured against, each printing as orvex-fetch does
// (every body, then two LF):
//   orvex-bench-fetch one          one orvex get alone
//   orvex-bench-fetch sequential   orvex-fetch's gets one after another
//   orvex-bench-fetch raw          orvex-fetch's work on raw libcurl: a
//                                  thread per get, a fresh handle each, 600 ms
// The URL is orvex-fetch's own.

#include <orvex/curl.hpp>

#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "raw.hpp"
#include "target.hpp"

namespace {

void Print(const std::string& body) {
  std::cout.write(body.data(), static_cast<std::streamsize>(body.size()));
  std::cout << '\n' << std::flush << '\n' << std::flush;
}

std::string OrvexGet() {
  orvex::Curl client;
  client.timeout(orvex_fetch::kTimeoutMs);
  return client.get(orvex_fetch::kUrl);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "one") {
    Print(OrvexGet());
  } else if (mode == "sequential") {
    for (int i = 0; i < orvex_fetch::kTasks; ++i) Print(OrvexGet());
  } else if (mode == "raw") {
    std::vector<std::string> bodies(orvex_fetch::kTasks);
    std::vector<std::thread> threads;
    for (auto& body : bodies) {
      threads.emplace_back([&body] {
        orvex_bench::RawClient raw;
        orvex_bench::RawOptions options;
        options.timeout_ms = orvex_fetch::kTimeoutMs;
        body = raw.get(orvex_fetch::kUrl, true, options);
      });
    }
    for (std::size_t i = 0; i < threads.size(); ++i) {
      threads[i].join();
      Print(bodies[i]);
    }
  } else {
    std::cerr << "usage: orvex-bench-fetch one|sequential|raw\n";
    return 2;
  }
  return 0;
}
