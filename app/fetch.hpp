// The fetch program's fixed values and its printing step, kept apart from
// main so that tests can drive the printing with tasks of their own.

#ifndef ORVEX_APP_FETCH_HPP
#define ORVEX_APP_FETCH_HPP

#include <cstdint>
#include <exception>
#include <future>
#include <ostream>
#include <string>
#include <vector>

namespace orvex_fetch {

inline constexpr const char* kUrl = "https://reqres.in/api/users/2";
inline constexpr int kTasks = 4;
inline constexpr std::int64_t kTimeoutMs = 600;

// Waits on each pending body in launch order and writes it unchanged to
// `out`, then LF and a flush, twice. A task that failed to start or threw is
// printed as an empty body, named in one line on `err`, and makes the result
// 1; otherwise 0.
inline int PrintInOrder(std::vector<std::future<std::string>>& pending, std::ostream& out,
                        std::ostream& err) {
  int status = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    std::string body;
    try {
      body = pending[i].get();
    } catch (const std::exception& e) {
      err << "orvex-fetch: task " << i + 1 << " failed: " << e.what() << '\n' << std::flush;
      status = 1;
    } catch (...) {
      err << "orvex-fetch: task " << i + 1 << " failed: unknown exception\n" << std::flush;
      status = 1;
    }
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out << '\n' << std::flush;
    out << '\n' << std::flush;
  }
  return status;
}

}  // namespace orvex_fetch

#endif  // ORVEX_APP_FETCH_HPP
