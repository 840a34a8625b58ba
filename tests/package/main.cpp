// Builds against an installed or embedded orvex alone; exits 0 when the
// client works and its header names the version the package claims.
#include <orvex/curl.hpp>

#include <cstring>

int main() {
  orvex::Curl client;
  client.timeout(1000);
  const bool empty = client.get("").empty();
  const bool version = std::strcmp(ORVEX_VERSION, EXPECTED_VERSION) == 0;
  return empty && client.lastresult() == CURLE_URL_MALFORMAT && version ? 0 : 1;
}
