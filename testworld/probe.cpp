// orvex-probe [--gets N] [--reuse] [--pause MS] [--batch K] [--timeout MS] URL:
// gets made the way each orvex-fetch task makes one (its own client, its time
// limit unless --timeout gives another), reporting what the program cannot
// show, one JSON line per get (reports.hpp reads them back):
//   {"result": CODE, "status": HTTP-STATUS, "body": BYTES, "error": TEXT}
// With --gets, N gets of the URL one after another through one client; with
// --reuse, that client keeps its connection between them; with --pause, it
// waits MS between two gets. With --batch, each of the N rounds is one
// perform of K gets at once through one batch, each get with a client of its
// own; the lines come in the order they were added, and --pause waits MS
// between two performs.

#include <orvex/batch.hpp>
#include <orvex/curl.hpp>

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
    } else {
      break;
    }
  }
  if (i + 1 != argc || gets < 1 || batch < 0) {
    std::cerr << "usage: orvex-probe [--gets N] [--reuse] [--pause MS] [--batch K] [--timeout MS] URL\n";
    return 2;
  }
  const std::string url = argv[i];
  orvex::Curl client;
  client.timeout(timeout);
  client.reuse(reuse);
  if (batch > 0) {
    orvex::Batch together;
    std::vector<orvex::Curl> clients(static_cast<std::size_t>(batch), client);
    for (int round = 0; round < gets; ++round) {
      if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      for (auto& c : clients) together.add(c, url);
      together.perform();
      for (const auto& c : clients) Report(c, c.lastbody());
    }
    return 0;
  }
  for (int n = 0; n < gets; ++n) {
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    const std::string body = client.get(url);
    Report(client, body);
  }
  return 0;
}
