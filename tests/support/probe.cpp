// orvex-probe URL: one get made the way each orvex-fetch task makes it (its
// own client, a 600 ms limit), reporting what the program cannot show:
// "result=CODE status=HTTP-STATUS bytes=BODY-SIZE" on one line.

#include <orvex/curl.hpp>

#include <iostream>

#include "fetch.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orvex-probe URL\n";
    return 2;
  }
  orvex::Curl client;
  client.timeout(orvex_fetch::kTimeoutMs);
  const std::string body = client.get(argv[1]);
  std::cout << "result=" << client.lastresult() << " status=" << client.laststatus()
            << " bytes=" << body.size() << '\n';
  return 0;
}
