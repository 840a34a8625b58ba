// One get's transfer, for the client's sources only (not installed): what a
// get sets up on an easy handle before libcurl runs it, and records in the
// client after. `Curl::get` runs one on the stack; a batch makes one per
// queued get and runs its easy handle on the batch's multi handle:
//
//   Transfer t(client);
//   CURLcode code = t.prepare(easy, url);
//   if (code == CURLE_OK) {
//     code = ...;          // libcurl runs `easy`
//     t.done(easy);        // while `easy` is still in its multi handle
//   }
//   t.finish(easy, code);  // the client holds the outcome
//   if (t.retry()) ...     // once more: a new Transfer, given again()
//
// The transfer holds what `easy` points at (the body target and its cap,
// the header reader, the error buffer), so it stays where it is, and alive,
// from prepare to finish; the client is not used meanwhile. A batch's get
// runs on a Snapshot of its client, taken at add, and Hands the outcome to
// the client when it ends: the client itself stays free meanwhile.

#ifndef ORVEX_CLIENT_TRANSFER_HPP
#define ORVEX_CLIENT_TRANSFER_HPP

#include <orvex/curl.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "body.hpp"
#include "head.hpp"

namespace orvex::detail {

struct Pool;
class Transfer;

// A client's place in a batch, from `add` until the batch has handed it the
// get's outcome (and its `done` has seen it): the client points at it
// (Curl::queued), so that it can be told when the client goes away.
struct Queued {
  Curl* client = nullptr;        // null once the client went away: nothing is recorded
  Transfer* transfer = nullptr;  // the get's running try, if any
  bool twice = false;            // the client was added again meanwhile: neither get counts
  bool over = false;             // the outcome was handed over: the client is free again
  bool started = false;          // handed to libcurl
  bool dropped = false;          // left the queue before that
};

class Transfer {
 public:
  explicit Transfer(Curl& client) noexcept;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  Transfer(Transfer&&) = delete;
  Transfer& operator=(Transfer&&) = delete;
  ~Transfer() = default;

  // Makes this one get of a batch, before prepare: the batch's connections
  // serve it, noted in `pool`, and the client's own reuse plays no part.
  void batched(Pool* pool) noexcept {
    batched_ = true;
    batch_pool_ = pool;
  }
  // Makes this the second try of a get whose first retry()'d, `spent_ms`
  // into its time limit: on a new connection, within what is left of the
  // limit (at least 1 ms), never retried itself. Before prepare.
  void again(std::int64_t spent_ms) noexcept {
    again_ = true;
    spent_ms_ = spent_ms;
  }
  // Has `hook(user)` run on the thread running the transfer when libcurl is
  // about to send the request: the connection is up then, and libcurl knows
  // whether it multiplexes. The hook must not call libcurl. Before the
  // transfer runs; none by default.
  using Hook = void (*)(void* user) noexcept;
  void onpretransfer(Hook hook, void* user) noexcept {
    hook_ = hook;
    hooked_ = user;
  }

  // Clears the client's last outcome (body, status, error text, fields) and
  // sets every option of the get on `easy`, from the client's settings. A
  // null `easy` gives CURLE_FAILED_INIT, a URL holding a NUL
  // CURLE_URL_MALFORMAT, and otherwise the code of the first option libcurl
  // refused: then `easy` must not run. Called once.
  CURLcode prepare(CURL* easy, const std::string& url) noexcept;

  // Once libcurl has said the transfer is done, while `easy` is still in
  // its multi handle: notes the connection libcurl keeps from it, which a
  // later get's check of a kept connection needs.
  void done(CURL* easy) noexcept;

  // Records in the client how the transfer ended: `code` is prepare's answer
  // when it failed, or else libcurl's for the transfer; `why`, when given and
  // the code is not CURLE_OK, is what lasterror() says instead of libcurl's
  // text. Once libcurl is done with `easy` (which may be null); unhooks it
  // from this transfer, so that it may be kept or cleaned up after.
  void finish(CURL* easy, CURLcode code, const char* why = nullptr) noexcept;

  // After finish: whether the get is to be made once more, by a new
  // transfer given again(). Only a first try that libcurl handed a kept
  // connection with bytes waiting that no request asked for: it was stopped
  // before sending anything (CURLE_ABORTED_BY_CALLBACK), and libcurl closed
  // that connection.
  [[nodiscard]] bool retry() const noexcept { return stale_ && !again_; }

  // libcurl's own words on how the transfer failed, so far; may be empty.
  [[nodiscard]] std::string_view said() const noexcept { return message_.data(); }

  // The client's time limit for the get, in ms; 0 or less: none.
  [[nodiscard]] std::int64_t timelimit() const noexcept;
  // What the client's sink threw (the transfer then ended with a write
  // error); null when it threw nothing.
  [[nodiscard]] std::exception_ptr thrown() const noexcept { return piped_.thrown(); }

  // Ties `client` to `place` (whatever place it had before is let go).
  static void Enqueue(Curl& client, Queued& place) noexcept;
  // Unties the client from its place, if it has one; the get, if still
  // running, goes on without it and feeds its sink no more.
  static void Leave(Curl& client) noexcept;
  // Whether `client` has a get queued or running in a batch.
  static bool IsQueued(const Curl& client) noexcept;
  // The place `client` is tied to, or null.
  static Queued* PlaceOf(const Curl& client) noexcept;

  // A client of the same settings as `client` (header lines, user agent,
  // time limit, cap, sink ...) and no outcome, no kept connection. Throws
  // std::bad_alloc; `client` is unchanged either way.
  static std::unique_ptr<Curl> Snapshot(Curl& client);
  // Moves the outcome recorded in `from` (a Snapshot) into `to`.
  static void Hand(Curl& from, Curl& to) noexcept;
  // The client went away: the body goes nowhere from now on (a sink is
  // never called again: the transfer ends with a write error).
  void cut() noexcept { piped_.cut(); }

  // Records in `client` a get refused before any transfer, as prepare and
  // finish would: the last outcome cleared, lastresult() `code` and
  // lasterror() `why` (libcurl's text for the code when `why` is null or
  // cannot be kept).
  static void Refuse(Curl& client, CURLcode code, const char* why) noexcept;

 private:
#if LIBCURL_VERSION_NUM >= 0x075000
  static int Prereq(void* self, char* primary_ip, char* local_ip, int primary_port, int local_port) noexcept;
#endif
  static std::size_t Header(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  // libcurl's word on whether the head it has just read was the final one.
  [[nodiscard]] bool final() const noexcept;
  void clear() noexcept;
  // Where the connections this transfer may be handed are noted, if anywhere.
  [[nodiscard]] Pool* pool() const noexcept;

  Curl* client_;
  CappedBody capped_;
  SinkBody piped_;
  HeadReader head_;
  std::array<char, CURL_ERROR_SIZE> message_{};
  CURLcode prepared_ = CURLE_FAILED_INIT;  // prepare's answer
  CURL* easy_ = nullptr;
  bool again_ = false;
  std::int64_t spent_ms_ = 0;
  bool stale_ = false;
  bool batched_ = false;
  Pool* batch_pool_ = nullptr;
  Hook hook_ = nullptr;
  void* hooked_ = nullptr;
};

}  // namespace orvex::detail

#endif  // ORVEX_CLIENT_TRANSFER_HPP
