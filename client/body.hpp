// Where a get's body goes when it is not simply appended to the client's
// string: a capped body, and a sink that takes it piece by piece. Private
// to the client; not installed.

#ifndef ORVEX_CLIENT_BODY_HPP
#define ORVEX_CLIENT_BODY_HPP

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::detail {

// With a cap, the body takes what fits and refuses the rest: the short
// count makes libcurl stop the transfer at once, and over() tells that write
// error from one of memory.
class CappedBody {
 public:
  CappedBody(std::string& body, std::size_t cap) noexcept : body_(&body), cap_(cap) {}
  std::size_t take(const char* data, std::size_t bytes) noexcept {
    const std::size_t taken = std::min(bytes, cap_ - body_->size());
    try {
      body_->append(data, taken);
    } catch (...) {
      return 0;
    }
    if (taken < bytes) over_ = true;
    return taken;
  }
  [[nodiscard]] bool over() const noexcept { return over_; }

 private:
  std::string* body_;
  std::size_t cap_;
  bool over_ = false;
};

using Sink = std::function<bool(std::string_view)>;

// With a sink, each piece goes to it, cut to what the cap leaves. Whatever
// it throws is kept for the caller: unwinding through libcurl's C frames
// would leave the handle half way through a transfer. It holds the sink
// alive to the transfer's end, whatever the sink does to its client's.
class SinkBody {
 public:
  SinkBody(std::shared_ptr<const Sink> sink, std::size_t cap) noexcept : sink_(std::move(sink)), cap_(cap) {}
  std::size_t take(const char* data, std::size_t bytes) noexcept {
    if (cut_) return 0;
    if (muted_) return bytes;
    std::size_t taken = bytes;
    if (cap_ != 0) taken = std::min(bytes, cap_ - handed_);
    try {
      if (taken > 0 && !(*sink_)(std::string_view(data, taken))) {
        stopped_ = true;
        return 0;
      }
    } catch (...) {
      thrown_ = std::current_exception();
      return 0;
    }
    handed_ += taken;
    if (taken < bytes) over_ = true;
    return taken;
  }
  // From now on takes every piece and hands none over.
  void mute() noexcept { muted_ = true; }
  [[nodiscard]] bool over() const noexcept { return over_; }
  [[nodiscard]] bool stopped() const noexcept { return stopped_; }
  [[nodiscard]] std::exception_ptr thrown() const noexcept { return thrown_; }
  // The sink is not to be called again: whoever it writes for is gone.
  void cut() noexcept { cut_ = true; }

 private:
  std::shared_ptr<const Sink> sink_;  // null: none
  std::size_t cap_;                   // 0: none
  std::size_t handed_ = 0;
  bool over_ = false;
  bool stopped_ = false;
  bool muted_ = false;
  bool cut_ = false;
  std::exception_ptr thrown_;
};

}  // namespace orvex::detail

#endif  // ORVEX_CLIENT_BODY_HPP
