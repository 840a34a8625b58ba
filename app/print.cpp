/*
 * Collects the tasks' bodies one after another and passes them to an Output, whose descriptor form
 * loops over write(2) and sleeps in poll while the descriptor is full. Failures travel up as errno
 * values, and PrintInOrder turns them into a line of text and an exit status. Once a write has
 * failed, the remaining futures are still drained but their bodies are dropped.
 */
#include "print.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <system_error>

namespace orvex_fetch {

int FdOutput::write(std::string_view bytes) {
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

int FdOutput::WaitWritable() const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + stall_;
  pollfd p{fd_, POLLOUT, 0};
  for (;;) {
    // Rounded up, so that 0.4 ms left becomes a 1 ms poll, not a give-up; recomputed on each pass,
    // so interruptions do not extend the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return EAGAIN;
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return errno;
  }
}

int PrintInOrder(std::vector<std::future<std::string>>& pending, Output& out, std::ostream& err) {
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
    // The views point into `body`, which lives until the end of this iteration.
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
