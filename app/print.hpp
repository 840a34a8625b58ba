// orvex-fetch's printing step, kept apart from main so that tests can drive
// it with tasks and outputs of their own.

#ifndef ORVEX_APP_PRINT_HPP
#define ORVEX_APP_PRINT_HPP

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvex_fetch {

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

  int write(std::string_view bytes) override;

 private:
  // 0 once the descriptor is writable, or has an error for the next write
  // to report; EAGAIN when it stayed full for `stall_`; poll's own errno.
  [[nodiscard]] int WaitWritable() const;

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
int PrintInOrder(std::vector<std::future<std::string>>& pending, Output& out, std::ostream& err);

}  // namespace orvex_fetch

#endif  // ORVEX_APP_PRINT_HPP
