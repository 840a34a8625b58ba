// Builds against the installed package alone; exits 0 when the client works.
#include <orvex/curl.hpp>

int main() {
  orvex::Curl client;
  client.timeout(1000);
  const bool empty = client.get("").empty();
  return empty && client.lastresult() == CURLE_URL_MALFORMAT ? 0 : 1;
}
