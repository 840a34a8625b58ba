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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "body.hpp"
#include "head.hpp"
#include "reuse.hpp"

namespace orvex::detail {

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

// The most bytes of header lines a response may send (status lines, 1xx
// heads and trailers included), as libcurl caps them from 8.3 on.
constexpr std::size_t kMaxHeadBytes = std::size_t{300} * 1024;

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
  // Makes this the same try as `stopped`, which the batch stopped before it
  // sent anything: a second try stays one. Before prepare.
  void resumes(const Transfer& stopped) noexcept {
    again_ = stopped.again_;
    spent_ms_ = stopped.spent_ms_;
  }
  // Makes this a later hop of a get that follows redirects, `spent_ms` into
  // its time limit (at least 1 ms is left); `bare`: without the client's
  // header lines, the user agent kept. Before prepare.
  void hop(std::int64_t spent_ms, bool bare) noexcept {
    spent_ms_ = spent_ms;
    bare_ = bare;
  }
  // Has the body of a redirect this get follows (Followed()) kept from the
  // sink: it is handed only the body of the answer. Before prepare.
  void follows() noexcept { follows_ = true; }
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
  // transfer given again(). Only a first try the server provably never
  // processed: one that libcurl handed a kept connection with bytes waiting
  // that no request asked for, stopped before sending anything
  // (CURLE_ABORTED_BY_CALLBACK; libcurl closed that connection); or one on
  // a kept connection that failed before any byte of the response came, as
  // an HTTP/2 stream past a GOAWAY's last one does (CURLE_HTTP2), where
  // libcurl does not retry it itself (it does for a refused stream and for
  // most HTTP/1.1 connections found closed); or one whose CA bundle, named
  // in place of libcurl's CA directory, libcurl refused to load
  // (CURLE_SSL_CACERT_BADFILE): the second try has libcurl's defaults.
  [[nodiscard]] bool retry() const noexcept { return (stale_ || unheard_ || refused_) && !again_; }

  // The stall limit's watch, for the loop that drives the transfer on a
  // multi handle: look() after each curl_multi_perform notes whether a byte
  // of the response came since; wait() is how long the next poll may wait,
  // `cap_ms` at most, before the limit falls due; stalled() says it has run
  // out: the loop then ends the transfer with CURLE_OPERATION_TIMEDOUT, and
  // finish says why. The clock starts once the request is sent. Without a
  // stall limit (watched() false) nothing ever stalls.
  using Clock = std::chrono::steady_clock;
  [[nodiscard]] bool watched() const noexcept;
  void look(Clock::time_point now) noexcept;
  [[nodiscard]] int wait(Clock::time_point now, int cap_ms) const noexcept;
  [[nodiscard]] bool stalled(Clock::time_point now) noexcept;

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
  // time limit, cap, sink ...) and no outcome, no kept connection, for a get
  // of `url` (its lasturl() until a hop says otherwise). Throws
  // std::bad_alloc; `client` is unchanged either way.
  static std::unique_ptr<Curl> Snapshot(Curl& client, const std::string& url);
  // Moves the outcome recorded in `from` (a Snapshot) into `to`.
  static void Hand(Curl& from, Curl& to) noexcept;
  // The client went away: the body goes nowhere from now on (a sink is
  // never called again: the transfer ends with a write error).
  void cut() noexcept { piped_.cut(); }

  // Whether `client` follows redirects (follow() above 0).
  static bool Following(const Curl& client) noexcept;
  // After finish, for a get of `client` `made` hops into it (get and the
  // batch both ask): whether its outcome is a redirect to follow; then
  // lasturl() is the next hop's URL. Otherwise the outcome stands, a hop
  // refused or past the limit recorded so.
  static bool Redirected(Curl& client, std::size_t made) noexcept;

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
  bool bare_ = false;
  bool follows_ = false;
  std::size_t head_bytes_ = 0;  // every header line handed over, 1xx and trailers too
  bool head_over_ = false;
  bool stale_ = false;
  bool unheard_ = false;  // failed on a kept connection before any byte of the response
  bool bundled_ = false;  // CURLOPT_CAINFO names trust::Bundle()'s file
  bool refused_ = false;  // and libcurl could not load it
  // The stall watch: whether the request has gone out, when a byte of the
  // response last came (or the request went, before any), and how many
  // bytes had come then; whether the limit ran out.
  bool requested_ = LIBCURL_VERSION_NUM < 0x075000;  // without the prereq callback: from the start
  Clock::time_point heard_{};
  curl_off_t seen_ = 0;
  bool stalled_ = false;
  std::array<char, 80> stall_text_{};
  bool batched_ = false;
  Pool* batch_pool_ = nullptr;
  Notes::Use use_;  // the note on the connection it runs on, while it does
  Hook hook_ = nullptr;
  void* hooked_ = nullptr;
};

}  // namespace orvex::detail

#endif  // ORVEX_CLIENT_TRANSFER_HPP
