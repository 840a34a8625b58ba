// Allocation torture as a mode of the fault tests, as curl's runner has one:
// ORVEX_TORTURE names the allocation points a torture case makes fail, one
// run each, instead of its ordinary single run with nothing failing.
//   all                  every point in turn, 1, 2, ... until nothing fails
//   N                    point N alone (to rerun one failure)
//   A:B                  every point from A to B
//   sample:COUNT:SEED    COUNT distinct points, drawn with SEED
//   sample:COUNT:SEED:A:B  the same, from A to B
// Items are joined with commas. A point below 0 counts from the end: -1 is
// the last of the case's points. The leak checker is the test's launcher
// (valgrind, or LeakSanitizer in a sanitizer build): CMake registers each
// chosen case's torture run so.

#ifndef ORVEX_TEST_TORTURE_HPP
#define ORVEX_TEST_TORTURE_HPP

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace orvex_test::torture {

struct Plan {
  bool all = false;                 // every point in turn, until nothing fails
  std::vector<std::size_t> points;  // otherwise these, ascending
};

// The points of `choice` for a case with `points` allocation points, or why
// the choice cannot be read.
std::optional<Plan> Parse(const std::string& choice, std::size_t points, std::string& why);

// ORVEX_TORTURE, or nothing when it is unset or empty: an ordinary run.
std::optional<std::string> Choice();

}  // namespace orvex_test::torture

#endif  // ORVEX_TEST_TORTURE_HPP
