// orvex-probe [--gets N] [--reuse] URL: gets made the way each orvex-fetch
// task makes one (its own client, a 600 ms limit), reporting what the program
// cannot show, one JSON line per get (reports.hpp reads them back):
//   {"result": CODE, "status": HTTP-STATUS, "body": BYTES, "error": TEXT}
// With --gets, N gets of the URL one after another through one client; with
// --reuse, that client keeps its connection between them.

#include <orvex/curl.hpp>

#include <iostream>
#include <string>

#include "fetch.hpp"
#include "testworld/reports.hpp"

int main(int argc, char** argv) {
  int gets = 1;
  bool reuse = false;
  int i = 1;
  for (; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--gets" && i + 2 < argc) {
      gets = std::stoi(argv[++i]);
    } else if (flag == "--reuse") {
      reuse = true;
    } else {
      break;
    }
  }
  if (i + 1 != argc || gets < 1) {
    std::cerr << "usage: orvex-probe [--gets N] [--reuse] URL\n";
    return 2;
  }
  orvex::Curl client;
  client.timeout(orvex_fetch::kTimeoutMs);
  client.reuse(reuse);
  for (int n = 0; n < gets; ++n) {
    orvex_test::ProbeReport report;
    report.body = client.get(argv[i]);
    report.result = client.lastresult();
    report.status = client.laststatus();
    report.error = client.lasterror();
    std::cout << orvex_test::ProbeLine(report);
  }
  return 0;
}
