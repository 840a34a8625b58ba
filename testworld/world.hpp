// What the world around orvex-fetch must look like, taken from the
// program's own constants (app/target.hpp), so that tests, benchmarks and the
// demo follow when the URL or the task count changes.

#ifndef ORVEX_TEST_WORLD_HPP
#define ORVEX_TEST_WORLD_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex_test {

// orvex-fetch's URL, read by libcurl's own parser: the program's view of it.
struct FetchTarget {
  std::string url;
  std::string host;
  std::uint16_t port = 0;      // the scheme's default when the URL names none
  std::string authority;       // what the Host line says: the host, and the port unless it is the default
  std::string path;            // the path alone
  std::string path_and_query;  // what the request line names
  int tasks = 0;               // how many gets the program makes at once
  long timeout_ms = 0;         // each one's limit
};
const FetchTarget& Target();

// The body every answer carries unless told otherwise: JSON with bytes a
// text-minded printer would mangle, and no LF, so that the program's output
// splits cleanly at its "\n\n".
std::string WorldBody();

}  // namespace orvex_test

#endif  // ORVEX_TEST_WORLD_HPP
