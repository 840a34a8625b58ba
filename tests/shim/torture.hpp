// Allocation torture as a mode of the fault tests, as curl's runner has one:
// ORVEX_TORTURE names the allocation points a torture case makes fail, one
// run each, instead of its ordinary single run with nothing failing.
//   all                  every point in turn, 1, 2, ... until nothing fails
//   N                    point N alone (to rerun one failure)
//   A:B                  every point from A to B
//   sample:COUNT:SEED    COUNT distinct points, drawn with SEED
//   sample:COUNT:SEED:A:B  the same, from A to B
//   case                 the case's own choice (Points): what CTest's
//                        torture runs ask for
// Items are joined with commas. A point below 0 counts from the end: -1 is
// the last of the case's points. The leak checker is the test's launcher
// (valgrind, or LeakSanitizer in a sanitizer build): CTest runs every
// torture case so (tests/torture_runs.cmake lists them from the program).

#ifndef ORVEX_TEST_TORTURE_HPP
#define ORVEX_TEST_TORTURE_HPP

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Whether LeakSanitizer is built in, checking leaks in-process.
#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_LSAN 1
#endif
#endif

namespace orvex_test::torture {

// The points a case sweeps when ORVEX_TORTURE is "case", in the syntax
// above: one choice under valgrind, another under LeakSanitizer, whose
// leak check is quicker.
struct Points {
  const char* valgrind = "all";
  const char* lsan = "all";
};

struct Plan {
  bool all = false;                 // every point in turn, until nothing fails
  std::vector<std::size_t> points;  // otherwise these, ascending
};

// The points of `choice` for a case with `points` allocation points, or why
// the choice cannot be read.
std::optional<Plan> Parse(const std::string& choice, std::size_t points, std::string& why);

// ORVEX_TORTURE, "case" read as `own`'s choice for this build's leak
// checker; nothing when it is unset or empty: an ordinary run.
std::optional<std::string> Choice(const Points& own = {});

}  // namespace orvex_test::torture

#endif  // ORVEX_TEST_TORTURE_HPP
