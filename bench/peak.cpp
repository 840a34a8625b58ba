// Peak memory and time of one large get, each in a process of its own so that
// the peak resident size is the client's alone.
//   orvex-bench-peak serve BYTES        serve a body of BYTES on loopback;
//                                       prints the URL, ends when stdin closes
//   orvex-bench-peak orvex|raw|raw_nocopy URL BYTES [GETS]
//                                       GETS gets (default 1), one client;
//                                       prints "peak_kib seconds"

#include <sys/resource.h>
#include <orvex/curl.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "raw.hpp"
#include "support/server.hpp"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) {
    const auto size = std::stoull(argv[2]);
    auto body = std::make_shared<std::string>(size, '\0');
    for (std::size_t i = 0; i < size; ++i) (*body)[i] = static_cast<char>(i * 131 + 7);
    orvex_test::Reply reply;
    reply.shared_body = std::move(body);
    orvex_test::Server server(reply);
    std::cout << server.url("/") << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
  }
  if ((mode == "orvex" || mode == "raw" || mode == "raw_nocopy") && (argc == 4 || argc == 5)) {
    const std::string url = argv[2];
    const auto size = std::stoull(argv[3]);
    const int gets = argc == 5 ? std::stoi(argv[4]) : 1;
    const auto start = std::chrono::steady_clock::now();
    std::size_t got = size;
    orvex::Curl client;
    orvex_bench::RawClient raw;
    for (int i = 0; i < gets && got == size; ++i) {
      got = mode == "orvex" ? client.get(url).size() : raw.get(url, mode == "raw").size();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    if (got != size) {
      std::cerr << "short body: " << got << " of " << size << '\n';
      return 1;
    }
    std::cout << usage.ru_maxrss << ' ' << took.count() << '\n';
    return 0;
  }
  std::cerr << "usage: orvex-bench-peak serve BYTES | orvex|raw|raw_nocopy URL BYTES [GETS]\n";
  return 2;
}
