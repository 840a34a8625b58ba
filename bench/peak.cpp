// Peak memory and time of one large get, each in a process of its own so that
// the peak resident size is the client's alone.
//   orvex-bench-peak serve BYTES        serve a body of BYTES on loopback;
//                                       prints the URL, ends when stdin closes
//   orvex-bench-peak serve endless      the same with a body that never ends
//   orvex-bench-peak orvex|raw|raw_nocopy URL BYTES [GETS]
//                                       GETS gets (default 1), one client;
//                                       records mode, bytes, gets, peak_kib
//                                       and seconds (record.hpp)
//   orvex-bench-peak capped URL BYTES   one orvex get with maxbody(BYTES),
//                                       which must end with exactly BYTES and
//                                       CURLE_FILESIZE_EXCEEDED; records the same
// The peak is this program's own high-water mark (VmHWM), the one way the
// benchmarks measure memory: getrusage's ru_maxrss, seen by a parent, also
// counts what the parent held when it forked us, which hides a small peak
// under a large parent's.

#include <orvex/curl.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "raw.hpp"
#include "record.hpp"
#include "testworld/server.hpp"

namespace {

// This process's peak resident size in KiB; -1 when /proc does not say.
long OwnPeakKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Records one run's figures; 0 when that worked, for main's exit status.
int Report(const std::string& mode, std::size_t bytes, int gets, std::chrono::duration<double> took) {
  return orvex_bench::Record()
                 .add("mode", mode)
                 .add("bytes", static_cast<double>(bytes))
                 .add("gets", gets)
                 .add("peak_kib", static_cast<double>(OwnPeakKib()))
                 .add("seconds", took.count())
                 .write()
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) {
    const bool endless = std::string(argv[2]) == "endless";
    // An endless body is one 64 KiB piece sent over and over.
    const auto size = endless ? std::size_t{64} << 10 : std::stoull(argv[2]);
    auto body = std::make_shared<std::string>(size, '\0');
    for (std::size_t i = 0; i < size; ++i) (*body)[i] = static_cast<char>(i * 131 + 7);
    orvex_test::Reply reply;
    reply.shared_body = std::move(body);
    if (endless) reply.action = orvex_test::Reply::Action::kEndless;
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
    if (got != size) {
      std::cerr << "short body: " << got << " of " << size << '\n';
      return 1;
    }
    return Report(mode, size, gets, took);
  }
  if (mode == "capped" && argc == 4) {
    const auto cap = std::stoull(argv[3]);
    const auto start = std::chrono::steady_clock::now();
    orvex::Curl client;
    client.maxbody(cap);
    const std::string body = client.get(argv[2]);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (body.size() != cap || client.lastresult() != CURLE_FILESIZE_EXCEEDED) {
      std::cerr << "capped get: " << body.size() << " bytes of " << cap << ", " << client.lasterror() << '\n';
      return 1;
    }
    return Report(mode, cap, 1, took);
  }
  std::cerr << "usage: orvex-bench-peak serve BYTES|endless | orvex|raw|raw_nocopy URL BYTES [GETS] |"
               " capped URL BYTES\n";
  return 2;
}
