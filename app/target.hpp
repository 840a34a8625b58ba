// What orvex-fetch fetches and how: its URL, its task count and each task's
// time limit. Tests, the test world, the probe and the benchmarks read them
// from here, so changing one here changes it for all of them.

#ifndef ORVEX_APP_TARGET_HPP
#define ORVEX_APP_TARGET_HPP

#include <cstdint>

namespace orvex_fetch {

inline constexpr const char* kUrl = "https://reqres.in/api/users/2";
inline constexpr int kTasks = 4;
inline constexpr std::int64_t kTimeoutMs = 600;

}  // namespace orvex_fetch

#endif  // ORVEX_APP_TARGET_HPP
