/*
 * Turns the text of ORVEX_TORTURE into a plan of numbered points. Choice fetches the text,
 * swapping in the case's own when it reads "case"; Parse then checks it against how many points
 * the case has. The comma-separated items add to one sorted set, so overlaps merge and the plan
 * lists its points in rising order. The first bad item ends the parse with a reason in `why` and
 * no plan.
 */
#include "torture.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>

namespace orvex_test::torture {
namespace {

// splitmix64: the same points for the same seed on every platform, unlike
// the standard library's distributions.
std::uint64_t Next(std::uint64_t& state) {
  // The caller's state moves on with each call, so one seed yields a whole sequence.
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31U);
}

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, by);) parts.push_back(part);
  return parts;
}

// A point of a case with `points` of them: from 1, or from the end when
// below 0; nothing when it is no number or outside 1..points.
std::optional<std::size_t> Point(const std::string& text, std::size_t points) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || n == 0) return std::nullopt;
  // With 10 points, -1 gives 10 + 1 - 1 = 10 and -10 gives 1; -11 gives 0, which the range check
  // below turns away.
  const long long at = n > 0 ? n : static_cast<long long>(points) + 1 + n;
  if (at < 1 || at > static_cast<long long>(points)) return std::nullopt;
  return static_cast<std::size_t>(at);
}

}  // namespace

std::optional<std::string> Choice(const Points& own) {
  const char* const choice = std::getenv("ORVEX_TORTURE");
  if (choice == nullptr || *choice == '\0') return std::nullopt;
#ifdef ORVEX_LSAN
  const char* const chosen = own.lsan;
#else
  const char* const chosen = own.valgrind;
#endif
  return std::string(std::string(choice) == "case" ? chosen : choice);
}

std::optional<Plan> Parse(const std::string& choice, std::size_t points, std::string& why) {
  Plan plan;
  std::set<std::size_t> chosen;
  for (const std::string& item : Split(choice, ',')) {
    const std::vector<std::string> f = Split(item, ':');
    if (item == "all") {
      // Only the flag is set: the points themselves are not listed.
      plan.all = true;
    } else if (f.size() == 1 || f.size() == 2) {
      const auto from = Point(f.front(), points);
      // A lone number is both front and back, so "7" is read as the range 7:7.
      const auto to = Point(f.back(), points);
      if (!from || !to || *to < *from) {
        why = "\"" + item + "\" names no point of 1.." + std::to_string(points);
        return std::nullopt;
      }
      for (std::size_t n = *from; n <= *to; ++n) chosen.insert(n);
    } else if (f[0] == "sample" && (f.size() == 3 || f.size() == 5)) {
      char* end = nullptr;
      const std::size_t count = std::strtoull(f[1].c_str(), &end, 10);
      // Must be worked out before the seed is parsed, which reuses `end`.
      const bool counted = !f[1].empty() && *end == '\0' && count > 0;
      std::uint64_t state = std::strtoull(f[2].c_str(), &end, 10);
      const auto from = f.size() == 5 ? Point(f[3], points) : Point("1", points);
      const auto to = f.size() == 5 ? Point(f[4], points) : Point("-1", points);
      if (!counted || f[2].empty() || *end != '\0' || !from || !to || *to < *from) {
        why = "\"" + item + "\" is no sample of 1.." + std::to_string(points);
        return std::nullopt;
      }
      // Both ends count: 3:7 spans 5, and a draw modulo 5 added to 3 stays within 3..7. Asking for
      // 50 there is cut to 5, or the loop could never finish.
      const std::size_t span = *to - *from + 1;
      // Kept apart from `chosen` so that points picked by earlier items don't count towards this
      // sample's size.
      std::set<std::size_t> drawn;
      while (drawn.size() < std::min(count, span)) drawn.insert(*from + Next(state) % span);
      chosen.insert(drawn.begin(), drawn.end());
    } else {
      why = "\"" + item + "\" is not all, N, A:B or sample:COUNT:SEED[:A:B]";
      return std::nullopt;
    }
  }
  plan.points.assign(chosen.begin(), chosen.end());
  return plan;
}

}  // namespace orvex_test::torture
