// The fetch program's fixed values and its printing step, kept apart from
// main so that tests can drive the printing with tasks and outputs of their own.

#ifndef ORVEX_APP_FETCH_HPP
#define ORVEX_APP_FETCH_HPP

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvex_fetch {

inline constexpr const char* kUrl = "https://reqres.in/api/users/2";
inline constexpr int kTasks = 4;
inline constexpr std::int64_t kTimeoutMs = 600;
// How long a non-blocking standard output may take no byte at all before
// the wait is given up as a write error.
inline constexpr std::chrono::milliseconds kStallLimit{30000};

// Where the printing step writes. `write` puts every byte of `bytes` out
// before it returns, past any buffer of its own, so each call is also a
// flush; it answers 0, or the errno of the failure that stopped it.
class Output {
 public:
  Output() = default;
  virtual ~Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  Output(Output&&) = delete;
  Output& operator=(Output&&) = delete;

  virtual int write(std::string_view bytes) = 0;
};

// Writes straight to a descriptor with write(2): there is no buffer to lose
// bytes in, and each failure comes with its own errno. Interrupted and short
// writes are resumed. A non-blocking descriptor that is full is waited on
// until it takes bytes again; when it takes none for `stall`, the write
// fails with EAGAIN.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd, std::chrono::milliseconds stall = kStallLimit) : fd_(fd), stall_(stall) {}

  int write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n == 0) {
        return EIO;  // no progress and no reason: never loop on it
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (const int failed = WaitWritable(); failed != 0) return failed;
      } else if (errno != EINTR) {
        return errno;
      }
    }
    return 0;
  }

 private:
  // 0 once the descriptor is writable, or has an error for the next write
  // to report; EAGAIN when it stayed full for `stall_`; poll's own errno.
  [[nodiscard]] int WaitWritable() const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + stall_;
    pollfd p{fd_, POLLOUT, 0};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return EAGAIN;
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready > 0) return 0;
      if (ready < 0 && errno != EINTR) return errno;
    }
  }

  int fd_;
  std::chrono::milliseconds stall_;
};

// Waits on each pending body in launch order and writes it unchanged to
// `out`, then LF, then LF again, each its own write (and so its own flush).
// A task that failed to start or threw is printed as an empty body and named
// in one line on `err`. The first write that fails is named in one line on
// `err` and ends the writing, but not the waiting: every remaining task is
// still waited for, so none is left running. The result is 1 after any such
// failure, otherwise 0.
inline int PrintInOrder(std::vector<std::future<std::string>>& pending, Output& out, std::ostream& err) {
  int status = 0;
  bool writing = true;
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
    const std::array<std::string_view, 3> pieces = {body, "\n", "\n"};
    for (const std::string_view piece : pieces) {
      if (!writing) break;
      if (const int failed = out.write(piece); failed != 0) {
        err << "orvex-fetch: write error: " << std::generic_category().message(failed) << '\n' << std::flush;
        status = 1;
        writing = false;
      }
    }
  }
  return status;
}

}  // namespace orvex_fetch

#endif  // ORVEX_APP_FETCH_HPP
