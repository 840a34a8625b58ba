// orvex-probe [--gets N] [--reuse] [--pause MS] URL: gets made the way each
// orvex-fetch task makes one (its own client, a 600 ms limit), reporting what
// the program cannot show, one line per get:
//   result=CODE status=HTTP-STATUS bytes=BODY-SIZE body=HEX error=TEXT
// With --gets, N gets of the URL one after another through one client; with
// --reuse, that client keeps its connection between them; with --pause, it
// waits MS between two gets.

#include <orvex/curl.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "fetch.hpp"

int main(int argc, char** argv) {
  int gets = 1;
  bool reuse = false;
  int pause = 0;
  int i = 1;
  for (; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--gets" && i + 2 < argc) {
      gets = std::stoi(argv[++i]);
    } else if (flag == "--reuse") {
      reuse = true;
    } else if (flag == "--pause" && i + 2 < argc) {
      pause = std::stoi(argv[++i]);
    } else {
      break;
    }
  }
  if (i + 1 != argc || gets < 1) {
    std::cerr << "usage: orvex-probe [--gets N] [--reuse] [--pause MS] URL\n";
    return 2;
  }
  orvex::Curl client;
  client.timeout(orvex_fetch::kTimeoutMs);
  client.reuse(reuse);
  for (int n = 0; n < gets; ++n) {
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    const std::string body = client.get(argv[i]);
    std::string hex;
    for (const char c : body) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
      hex += two;
    }
    std::cout << "result=" << client.lastresult() << " status=" << client.laststatus()
              << " bytes=" << body.size() << " body=" << hex << " error=" << client.lasterror() << '\n';
  }
  return 0;
}
