// A batch's own state, for its sources only (not installed): the gets it
// holds (Item), the https origins they go to (Origin), the lines they wait
// in (Line), and Batch::State, which batch_state.cpp drives (a get's next
// try: batch_tries.cpp) and batch.cpp hands the caller's calls to.

#ifndef ORVEX_CLIENT_BATCH_STATE_HPP
#define ORVEX_CLIENT_BATCH_STATE_HPP

#include <orvex/batch.hpp>

#include "handles.hpp"
#include "reuse.hpp"
#include "transfer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvex::detail {

using Clock = std::chrono::steady_clock;
using Text = ErrorText;

inline constexpr const char* kCancelled = "cancelled: the batch's perform was asked to end it";
inline constexpr const char* kQueuedTwice = "the client was already queued in a batch: neither get counts";
inline constexpr const char* kMovedFrom = "the batch was moved from: nothing was queued";
inline constexpr const char* kDropped = "dropped unsent: the batch ended before a perform ran the get";
inline constexpr const char* kDoneThrew = "ended: the perform's done callback threw an exception";
inline constexpr const char* kMultiFailed = "ended: libcurl's multi interface failed in this perform";
inline constexpr const char* kNested = "orvex::Batch::perform was called while that batch's perform runs";

// An idle poll still looks at the cancel flag this often, should a wakeup
// be lost.
inline constexpr int kLongestWaitMs = 1000;

// How many gets to one https origin are handed to libcurl at once, until
// one of them shows that the origin speaks HTTP/1.x: the streams libcurl
// 7.88 puts on one HTTP/2 connection (CURLMOPT_MAX_CONCURRENT_STREAMS's
// default), which is also what it assumes of a server until the server's
// SETTINGS arrive (nginx then allows 128). libcurl opens a connection for
// every get past the streams its connections allow, instead of waiting for
// one; the batch holds them and hands one over as another ends.
inline constexpr std::size_t kStreamsPerConnection = 100;

// Gets to https URLs wait for a connection to their origin that is being
// set up instead of opening one each: libcurl learns from its handshake
// (ALPN) whether they can share it, and if not, opens theirs then. Plain
// http:// would learn it only from the first response, and runs over
// HTTP/1.1 anyway.
inline bool IsHttps(std::string_view url) noexcept {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (detail::AsciiLower(url[i]) != kScheme[i]) return false;
  }
  return true;
}

// "host:port" as written after https:// (lower case), which names the
// connection the URL's gets could share; empty for anything but https. Two
// spellings of one origin are taken as two, which costs a connection, never
// a get.
inline std::string HttpsOrigin(std::string_view url) {
  if (!IsHttps(url)) return {};
  std::string origin;
  for (std::size_t i = std::string_view("https://").size();
       i < url.size() && url[i] != '/' && url[i] != '?' && url[i] != '#'; ++i) {
    origin.push_back(detail::AsciiLower(url[i]));
  }
  return origin;
}

// libcurl 7.88's text for a get whose time ran out while it waited for
// another's connection to its origin names a lookup it never made ("Failed
// to resolve host '...' with timeout after 0 ms"): say what happened
// instead. Null for any other.
inline const char* Waited(std::string_view said, std::chrono::milliseconds waited,
                          detail::ErrorText& text) noexcept {
  constexpr std::string_view kNoLookup = "with timeout after 0 ms";
  if (said.rfind("Failed to resolve host", 0) != 0 || said.size() < kNoLookup.size() ||
      said.substr(said.size() - kNoLookup.size()) != kNoLookup) {
    return nullptr;
  }
  std::snprintf(text.data(), text.size(),
                "Operation timed out after %lld milliseconds with 0 bytes received, waiting for the "
                "connection to its origin",
                static_cast<long long>(waited.count()));
  return text.data();
}

// One get from add until its done has seen it: the client's settings as
// they were at add, the try running for it, and the easy handle that runs
// it.
struct Item;

// The gets of one https origin the batch has handed to libcurl, and those it
// holds until one of them ends.
struct Origin {
  // How many of its gets libcurl may hold at once. Until a connection to it
  // is up, one: libcurl 7.88 can open a connection for each get that finds
  // none set up yet, PIPEWAIT or not; then the streams of one HTTP/2
  // connection, or all once a get went over HTTP/1.x.
  // While a new connection to it is on its way (after a GOAWAY, say), none
  // more: libcurl 7.88 shares no connection before its handshake is done,
  // and would open one for each.
  [[nodiscard]] std::size_t room() const noexcept {
    if (!up) return 1;
    if (serial) return SIZE_MAX;
    return sharing() ? 0 : kStreamsPerConnection;
  }
  // Whether its gets are to wait for the connection being set up, which
  // they will share.
  [[nodiscard]] bool sharing() const noexcept { return multiplexed && !serial && opening > 0; }
  // Puts the origin in the batch's line of those with gets to hand over.
  void wake() noexcept {
    if (lined || held.empty()) return;
    lined = true;
    next = *freed;
    *freed = this;
  }

  std::size_t running = 0;
  bool up = false;           // one of its gets reached its request since none ran: a connection is up
  bool serial = false;       // a get went over HTTP/1.x
  bool multiplexed = false;  // a get went over HTTP/2
  std::size_t opening = 0;   // its gets opening a connection, not yet at their request
  std::list<Item*> held;
  Origin** freed = nullptr;  // the batch's line
  Origin* next = nullptr;    // in it
  bool lined = false;
};

struct Item : detail::Queued {
  std::unique_ptr<Curl> made;  // the settings; the outcome is recorded here, then handed over
  std::unique_ptr<detail::Transfer> run;
  detail::EasyPtr easy;  // declared after `run`, so cleaned up before it
  std::string url;       // the hop's: the one given to add until a redirect is followed
  std::string first;     // the one given to add, once a redirect is followed
  std::size_t hops = 0;
  bool bare = false;         // a hop left the first URL's origin: no header lines from then on
  Clock::time_point begun;   // when the perform first tried to hand it to libcurl
  Origin* origin = nullptr;  // https only
  bool held = false;         // by its origin: `holding` and `due` say where
  bool washeld = false;
  bool opening = false;   // counted in its origin's `opening`
  bool deferred = false;  // stopped before connecting, to share one being set up
  std::list<Item*>::iterator holding;
  std::set<std::pair<Clock::time_point, Item*>>::iterator due;
  bool hasdue = false;
  std::size_t index = 0;    // in State::items
  std::uint64_t added = 0;  // the batch's count of adds when it was added
  Item* next = nullptr;     // in the line it waits in
  bool inmulti = false;
  // In the batch's list of running gets with a stall limit, linked here.
  bool watching = false;
  Item* watchprev = nullptr;
  Item* watchnext = nullptr;
};

// A first-in first-out line of items, through their own links: nothing to
// allocate, so nothing to fail.
class Line {
 public:
  void push(Item* item) noexcept {
    item->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = item;
    } else {
      head_ = item;
    }
    tail_ = item;
  }
  Item* pop() noexcept {
    Item* const item = head_;
    if (item == nullptr) return nullptr;
    head_ = item->next;
    if (head_ == nullptr) tail_ = nullptr;
    item->next = nullptr;
    return item;
  }
  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
  void clear() noexcept { head_ = tail_ = nullptr; }

 private:
  Item* head_ = nullptr;
  Item* tail_ = nullptr;
};

// Called by libcurl as the get is about to send its request: its connection
// is up, and libcurl knows whether the origin's other gets may share it,
// which may go now. No libcurl call here.
inline void Up(void* user) noexcept {
  Item& item = *static_cast<Item*>(user);
  Origin& origin = *item.origin;
  if (item.opening) {
    item.opening = false;
    --origin.opening;
  }
  origin.up = true;
  origin.wake();
}

// Called by libcurl with each socket it makes for a new connection of the
// get's, before connecting it: the origin holds its other gets until the
// connection is up (Up) or the get ends. A get of an HTTP/2 origin that
// another get is setting up a connection to is stopped here instead
// (libcurl, which had it already, would open a connection for it too), and
// made again to wait for that connection and share it.
inline int Opening(void* user, curl_socket_t /*socket*/, curlsocktype purpose) noexcept {
  Item& item = *static_cast<Item*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || item.opening) return CURL_SOCKOPT_OK;
  if (item.deferred || item.origin->sharing()) {
    item.deferred = true;
    return CURL_SOCKOPT_ERROR;
  }
  item.opening = true;
  ++item.origin->opening;
  return CURL_SOCKOPT_OK;
}

}  // namespace orvex::detail

namespace orvex {

using detail::Clock;
using detail::Item;
using detail::Line;
using detail::Origin;

struct Batch::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  State(State&&) = delete;
  State& operator=(State&&) = delete;
  ~State();

  // Declared first, so that it goes last: the clean-up of the multi handle
  // and of the share still calls into it (connections tell it as they
  // close, and OpenSSL hands the TLS-session guard a ticket read as a
  // connection closes). Then the multi handle with its connections, then
  // the TLS sessions; the easy handles go first.
  std::unique_ptr<detail::Pool> pool;
  detail::SharePtr share;  // null: this libcurl shares no TLS sessions
  detail::MultiPtr multi;
  std::atomic<bool> cancelled{false};
  std::size_t maxconn = 0;
  std::size_t cached = 0;                    // idle connections kept: as many as gets ran at once
  std::size_t running = 0;                   // gets in the multi handle
  std::vector<std::unique_ptr<Item>> items;  // every get not yet seen by done, each at its index
  Line waiting;                              // added, not yet handed to libcurl, in order
  Line ended;                                // recorded, not yet handed to done, in end order
  std::unordered_map<std::string, Origin> origins;
  Origin* freed = nullptr;                                  // origins whose held gets may go now, linked
  std::set<std::pair<Clock::time_point, Item*>> deadlines;  // of held gets, soonest first
  // The running gets whose client set a stall limit, linked through them:
  // the perform looks at these alone, however many others run.
  Item* watched = nullptr;

  // The running perform's.
  bool performing = false;
  bool ending = false;  // every get ends now: one added meanwhile ends at once, so
  CURLcode endcode = CURLE_OK;
  const char* endwhy = nullptr;
  std::exception_ptr sunk;       // what the sink of the first queued get that threw threw
  std::uint64_t sunk_added = 0;  // that get's `added`
  std::uint64_t adds = 0;

  [[nodiscard]] CURLcode prepare(Item& item) noexcept;
  void start(Item& item) noexcept;
  [[nodiscard]] bool retry(Item& item) noexcept;
  [[nodiscard]] bool resume(Item& item) noexcept;
  [[nodiscard]] bool relaunch(Item& item, std::unique_ptr<detail::Transfer> fresh) noexcept;
  [[nodiscard]] bool follow(Item& item) noexcept;
  void end(Item& item, CURLcode code, const char* why) noexcept;
  void forget(const Item& item) noexcept;
  void launch() noexcept;
  void drain() noexcept;
  void endall(CURLcode code, const char* why, const char* later) noexcept;
  void fail(CURLMcode code) noexcept;
  void fit() noexcept;
  void send(Item& item, Clock::time_point now) noexcept;
  void timeout(Item& item) noexcept;
  void hold(Item& item) noexcept;
  void unhold(Item& item) noexcept;
  void release() noexcept;
  void expire(Clock::time_point now) noexcept;
  void watch(Item& item) noexcept;
  void unwatch(Item& item) noexcept;
  void stalls(Clock::time_point now) noexcept;
  [[nodiscard]] int wait(Clock::time_point now) const noexcept;
  void dismiss() noexcept;
  [[nodiscard]] std::exception_ptr tell(const std::function<void(Curl&)>& done) noexcept;
};

}  // namespace orvex

#endif  // ORVEX_CLIENT_BATCH_STATE_HPP
