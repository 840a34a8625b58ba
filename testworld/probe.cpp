// orvex-probe [--gets N] [--reuse] [--pause MS] [--batch K] [--window K]
//             [--maxconn C] [--timeout MS] URL:
// gets made the way each orvex-fetch task makes one (its own client, its time
// limit unless --timeout gives another), reporting what the program cannot
// show, one JSON line per get (reports.hpp reads them back):
//   {"result": CODE, "status": HTTP-STATUS, "body": BYTES, "error": TEXT}
// With --gets, N gets of the URL one after another through one client; with
// --reuse, that client keeps its connection between them; with --pause, it
// waits MS between two gets. With --batch, each of the N rounds is one
// perform of K gets at once through one batch, each get with a client of its
// own; the lines come in the order they were added, and the rounds are
// --pause MS apart. With --window, the N gets run in one perform of one
// batch, K at once: each get's `done` adds the next; the lines come in the
// order the gets ended. --maxconn gives the batch maxconnections(C). After
// the gets of a batch, stderr says how long the slowest perform took:
//   slowest perform: MS ms

#include <orvex/batch.hpp>
#include <orvex/curl.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "target.hpp"
#include "testworld/reports.hpp"

namespace {

void Report(const orvex::Curl& client, const std::string& body) {
  orvex_test::ProbeReport report;
  report.body = body;
  report.result = client.lastresult();
  report.status = client.laststatus();
  report.error = client.lasterror();
  std::cout << orvex_test::ProbeLine(report);
}

}  // namespace

int main(int argc, char** argv) {
  int gets = 1;
  int batch = 0;
  long long timeout = orvex_fetch::kTimeoutMs;
  bool reuse = false;
  int pause = 0;
  int window = 0;
  int maxconn = 0;
  int i = 1;
  for (; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--gets" && i + 2 < argc) {
      gets = std::stoi(argv[++i]);
    } else if (flag == "--batch" && i + 2 < argc) {
      batch = std::stoi(argv[++i]);
    } else if (flag == "--timeout" && i + 2 < argc) {
      timeout = std::stoll(argv[++i]);
    } else if (flag == "--reuse") {
      reuse = true;
    } else if (flag == "--pause" && i + 2 < argc) {
      pause = std::stoi(argv[++i]);
    } else if (flag == "--window" && i + 2 < argc) {
      window = std::stoi(argv[++i]);
    } else if (flag == "--maxconn" && i + 2 < argc) {
      maxconn = std::stoi(argv[++i]);
    } else {
      break;
    }
  }
  if (i + 1 != argc || gets < 1 || batch < 0 || window < 0 || maxconn < 0) {
    std::cerr << "usage: orvex-probe [--gets N] [--reuse] [--pause MS] [--batch K] [--window K] [--maxconn C]"
                 " [--timeout MS] URL\n";
    return 2;
  }
  const std::string url = argv[i];
  orvex::Curl client;
  client.timeout(timeout);
  client.reuse(reuse);
  using Clock = std::chrono::steady_clock;
  Clock::duration slowest{};
  const auto timed = [&slowest](auto&& perform) {
    const auto start = Clock::now();
    perform();
    slowest = std::max(slowest, Clock::now() - start);
  };
  const auto tell = [&slowest] {
    std::cerr << "slowest perform: " << std::chrono::duration<double, std::milli>(slowest).count() << " ms\n";
  };
  orvex::Batch together;
  together.maxconnections(static_cast<std::size_t>(maxconn));
  if (window > 0) {
    std::vector<orvex::Curl> clients(static_cast<std::size_t>(window), client);
    int added = 0;
    for (auto& c : clients) {
      if (added < gets) together.add(c, url), ++added;
    }
    timed([&] {
      together.perform([&](orvex::Curl& c) {
        Report(c, c.lastbody());
        if (added < gets) together.add(c, url), ++added;
      });
    });
    tell();
    return 0;
  }
  if (batch > 0) {
    std::vector<orvex::Curl> clients(static_cast<std::size_t>(batch), client);
    for (int round = 0; round < gets; ++round) {
      if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      for (auto& c : clients) together.add(c, url);
      timed([&] { together.perform(); });
      for (const auto& c : clients) Report(c, c.lastbody());
    }
    tell();
    return 0;
  }
  for (int n = 0; n < gets; ++n) {
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    const std::string body = client.get(url);
    Report(client, body);
  }
  return 0;
}
