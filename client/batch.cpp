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

namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCancelled = "cancelled: the batch's perform was asked to end it";
constexpr const char* kQueuedTwice = "the client was already queued in a batch: neither get counts";
constexpr const char* kMovedFrom = "the batch was moved from: nothing was queued";
constexpr const char* kDropped = "dropped unsent: the batch ended before a perform ran the get";
constexpr const char* kDoneThrew = "ended: the perform's done callback threw an exception";
constexpr const char* kMultiFailed = "ended: libcurl's multi interface failed in this perform";
constexpr const char* kNested = "orvex::Batch::perform was called while that batch's perform runs";

// An idle poll still looks at the cancel flag this often, should a wakeup
// be lost.
constexpr int kLongestWaitMs = 1000;

// How many gets to one https origin are handed to libcurl at once, until
// one of them shows that the origin speaks HTTP/1.x: the streams libcurl
// 7.88 puts on one HTTP/2 connection (CURLMOPT_MAX_CONCURRENT_STREAMS's
// default), which is also what it assumes of a server until the server's
// SETTINGS arrive (nginx then allows 128). libcurl opens a connection for
// every get past the streams its connections allow, instead of waiting for
// one; the batch holds them and hands one over as another ends.
constexpr std::size_t kStreamsPerConnection = 100;

// Gets to https URLs wait for a connection to their origin that is being
// set up instead of opening one each: libcurl learns from its handshake
// (ALPN) whether they can share it, and if not, opens theirs then. Plain
// http:// would learn it only from the first response, and runs over
// HTTP/1.1 anyway.
bool IsHttps(std::string_view url) noexcept {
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
std::string HttpsOrigin(std::string_view url) {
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
const char* Waited(std::string_view said, std::chrono::milliseconds waited,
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

using detail::FromMulti;
using detail::MultiFailure;
using Text = detail::ErrorText;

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
  [[nodiscard]] std::size_t room() const noexcept {
    if (!up) return 1;
    return serial ? SIZE_MAX : kStreamsPerConnection;
  }
  // Puts the origin in the batch's line of those with gets to hand over.
  void wake() noexcept {
    if (lined || held.empty()) return;
    lined = true;
    next = *freed;
    *freed = this;
  }

  std::size_t running = 0;
  bool up = false;      // one of its gets reached its request since none ran: a connection is up
  bool serial = false;  // a get went over HTTP/1.x
  std::list<Item*> held;
  Origin** freed = nullptr;  // the batch's line
  Origin* next = nullptr;    // in it
  bool lined = false;
};

struct Item : detail::Queued {
  std::unique_ptr<Curl> made;  // the settings; the outcome is recorded here, then handed over
  std::unique_ptr<detail::Transfer> run;
  detail::EasyPtr easy;  // declared after `run`, so cleaned up before it
  std::string url;
  Clock::time_point begun;   // when the perform first tried to hand it to libcurl
  Origin* origin = nullptr;  // https only
  bool held = false;         // by its origin: `holding` and `due` say where
  bool washeld = false;
  std::list<Item*>::iterator holding;
  std::set<std::pair<Clock::time_point, Item*>>::iterator due;
  bool hasdue = false;
  std::size_t index = 0;    // in State::items
  std::uint64_t added = 0;  // the batch's count of adds when it was added
  Item* next = nullptr;     // in the line it waits in
  bool inmulti = false;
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
void Up(void* user) noexcept {
  Origin& origin = *static_cast<Item*>(user)->origin;
  origin.up = true;
  origin.wake();
}

}  // namespace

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
  [[nodiscard]] int wait(Clock::time_point now) const noexcept;
  void dismiss() noexcept;
  [[nodiscard]] std::exception_ptr tell(const std::function<void(Curl&)>& done) noexcept;
};

// A get still queued is dropped unsent, and its client told so.
Batch::State::~State() {
  for (const auto& item : items) {
    if (item->inmulti) static_cast<void>(curl_multi_remove_handle(multi.get(), item->easy.get()));
    if (item->client == nullptr) continue;
    Curl& client = *item->client;
    detail::Transfer::Leave(client);
    if (!item->over) detail::Transfer::Refuse(client, CURLE_ABORTED_BY_CALLBACK, kDropped);
  }
  items.clear();
}

// Sets up the item's try on a new easy handle: the get's own options (a
// batched one keeps its TLS sessions, whatever the client's reuse says), and
// what a batch's handles need beyond them: the batch's share of those
// sessions, no signals, as libcurl asks of every handle in a program with
// threads, and the item it runs for.
CURLcode Batch::State::prepare(Item& item) noexcept {
  item.easy.reset(curl_easy_init());
  item.run->batched(pool.get());
  CURLcode code = item.run->prepare(item.easy.get(), item.url);
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(item.easy.get(), option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  if (share != nullptr) set(CURLOPT_SHARE, share.get());
  set(CURLOPT_PRIVATE, static_cast<void*>(&item));
  if (code == CURLE_OK && item.origin != nullptr) item.run->onpretransfer(&Up, &item);
  if (IsHttps(item.url)) set(CURLOPT_PIPEWAIT, 1L);
  return code;
}

// Makes a get whose first try was handed a stale kept connection once more,
// on a new one, within what is left of its time limit; false when it cannot
// (its outcome is then recorded).
bool Batch::State::retry(Item& item) noexcept {
  std::unique_ptr<detail::Transfer> fresh;
  try {
    fresh = std::make_unique<detail::Transfer>(*item.made);
  } catch (...) {
    detail::Transfer::Refuse(*item.made, CURLE_OUT_OF_MEMORY, nullptr);
    return false;
  }
  fresh->again(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - item.begun).count());
  item.easy.reset();  // before the try it points at
  item.run = std::move(fresh);
  item.transfer = item.run.get();
  if (item.client == nullptr) item.run->cut();
  const CURLcode code = prepare(item);
  if (code != CURLE_OK) {
    item.run->finish(item.easy.get(), code);
    return false;
  }
  start(item);  // which records the outcome itself when it cannot start
  return true;
}

// Hands the get to libcurl, or holds it while its origin has as many gets in
// libcurl as one HTTP/2 connection takes. Its time limit counts from the
// first try: one held gets what is left of it.
void Batch::State::start(Item& item) noexcept {
  const auto now = Clock::now();
  if (!item.started) item.begun = now;
  item.started = true;
  Origin* const origin = item.origin;
  if (origin != nullptr && origin->running >= origin->room() && !ending) {
    return hold(item);
  }
  send(item, now);
}

// Ends a held get whose time ran out, as libcurl would have.
void Batch::State::timeout(Item& item) noexcept {
  Text text{};
  std::snprintf(text.data(), text.size(),
                "Operation timed out after %lld milliseconds with 0 bytes received, waiting for a stream of "
                "the connection to its origin",
                static_cast<long long>(item.run->timelimit()));
  end(item, CURLE_OPERATION_TIMEDOUT, text.data());
}

void Batch::State::send(Item& item, Clock::time_point now) noexcept {
  Origin* const origin = item.origin;
  if (item.washeld) {
    const std::int64_t limit = item.run->timelimit();
    if (limit > 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(item.begun + std::chrono::milliseconds(limit) - now)
              .count();
      if (left <= 0) return timeout(item);
      const CURLcode code = curl_easy_setopt(item.easy.get(), CURLOPT_TIMEOUT_MS,
                                             left > LONG_MAX ? LONG_MAX : static_cast<long>(left));
      if (code != CURLE_OK) return end(item, code, nullptr);
    }
  }
  const CURLMcode added = curl_multi_add_handle(multi.get(), item.easy.get());
  if (added != CURLM_OK) {
    Text text{};
    return end(item, FromMulti(added), MultiFailure(added, text));
  }
  item.inmulti = true;
  ++running;
  if (origin != nullptr) ++origin->running;
  fit();
}

// Holds the get in its origin's line, and its deadline, if any, with the
// others'. With no memory for that, it goes to libcurl at once, which
// costs a connection, never the get.
void Batch::State::hold(Item& item) noexcept {
  Origin& origin = *item.origin;
  try {
    origin.held.push_back(&item);
  } catch (...) {
    return send(item, Clock::now());
  }
  item.holding = std::prev(origin.held.end());
  item.held = true;
  item.washeld = true;
  const std::int64_t limit = item.run->timelimit();
  if (limit <= 0) return;
  try {
    item.due = deadlines.emplace(item.begun + std::chrono::milliseconds(limit), &item).first;
    item.hasdue = true;
  } catch (...) {
    // held without a deadline of the batch's: it ends at its limit once in libcurl
  }
}

void Batch::State::unhold(Item& item) noexcept {
  item.origin->held.erase(item.holding);
  if (item.hasdue) deadlines.erase(item.due);
  item.held = false;
  item.hasdue = false;
}

// Hands over the held gets whose origin has room again, in the order held.
void Batch::State::release() noexcept {
  while (Origin* const origin = freed) {
    freed = origin->next;
    origin->lined = false;
    while (!origin->held.empty() && origin->running < origin->room()) {
      Item& item = *origin->held.front();
      unhold(item);
      start(item);
    }
  }
}

// Ends the held gets whose time ran out.
void Batch::State::expire(Clock::time_point now) noexcept {
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    timeout(*deadlines.begin()->second);  // which lets go of it
  }
}

// How long the poll may sleep: until the soonest deadline of a held get.
int Batch::State::wait(Clock::time_point now) const noexcept {
  if (deadlines.empty()) return kLongestWaitMs;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines.begin()->first - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kLongestWaitMs));
}

// libcurl keeps four idle connections per handle it holds, which shrinks to
// four as the last gets end: keep as many as ran at once (within the
// batch's limit), for the next gets, and the notes to know them by.
void Batch::State::fit() noexcept {
  const std::size_t want = maxconn > 0 ? std::min(maxconn, running) : running;
  if (want <= cached) return;
  cached = want;
  pool->notes.widen(cached);
  // Refused, libcurl keeps its own number: that costs connections, never a get.
  static_cast<void>(curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS,
                                      static_cast<long>(std::min<std::size_t>(cached, LONG_MAX))));
}

// Records how the get ended, in the client it was added for, if that is
// still there, which then waits for its done.
void Batch::State::end(Item& item, CURLcode code, const char* why) noexcept {
  Text text{};
  if (item.held) unhold(item);
  if (item.inmulti) {
    item.inmulti = false;
    --running;
    if (Origin* const origin = item.origin) {
      // Idle, its connection may end before the next get: that one goes alone again.
      if (--origin->running == 0) origin->up = false;
      long version = CURL_HTTP_VERSION_NONE;
      if (code == CURLE_OK &&
          curl_easy_getinfo(item.easy.get(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
          version != CURL_HTTP_VERSION_NONE && version < CURL_HTTP_VERSION_2_0) {
        origin->serial = true;
      }
      origin->wake();
    }
    // Its connection is noted before the handle leaves, for the next get
    // libcurl hands it to (and the batch's notes forget the handle).
    item.run->done(item.easy.get());
    const CURLMcode removed = curl_multi_remove_handle(multi.get(), item.easy.get());
    if (removed != CURLM_OK && code == CURLE_OK) {
      code = FromMulti(removed);
      why = MultiFailure(removed, text);
    }
  }
  if (code == CURLE_OPERATION_TIMEDOUT && why == nullptr)
    why = Waited(item.run->said(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - item.begun), text);
  item.run->finish(item.easy.get(), code, why);
  // Its first outcome is never told: the second try's is.
  if (item.run->retry() && !ending && retry(item)) return;
  // Of several sinks that threw, the first queued get's comes out, whatever
  // order they ended in.
  if (std::exception_ptr thrown = item.run->thrown();
      thrown != nullptr && (sunk == nullptr || item.added < sunk_added)) {
    sunk = std::move(thrown);
    sunk_added = item.added;
  }
  item.easy.reset();
  item.transfer = nullptr;
  item.over = true;
  if (item.client == nullptr) return forget(item);
  if (item.twice) {
    detail::Transfer::Refuse(*item.client, CURLE_BAD_FUNCTION_ARGUMENT, kQueuedTwice);
  } else {
    detail::Transfer::Hand(*item.made, *item.client);
  }
  ended.push(&item);
}

// Drops the item, which is in no line.
void Batch::State::forget(const Item& item) noexcept {
  const std::size_t at = item.index;
  if (at + 1 != items.size()) {
    items[at] = std::move(items.back());
    items[at]->index = at;
  }
  items.pop_back();
}

// Hands every get added since to libcurl, in order.
void Batch::State::launch() noexcept {
  while (Item* const item = waiting.pop()) {
    if (item->dropped) {
      forget(*item);
    } else {
      start(*item);
    }
  }
}

// Records every get libcurl has finished; each result is read before its
// handle leaves the multi handle.
void Batch::State::drain() noexcept {
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): libcurl's own type
    const CURLcode result = message->data.result;
    void* user = nullptr;
    if (curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &user) != CURLE_OK || user == nullptr)
      continue;
    auto& item = *static_cast<Item*>(user);
    if (item.inmulti) end(item, result, nullptr);
  }
}

// Ends every get not ended yet with `code` and `why`; gets added after, in
// the same perform, end at once with `later`.
void Batch::State::endall(CURLcode code, const char* why, const char* later) noexcept {
  ending = true;
  endcode = code;
  endwhy = later;
  waiting.clear();
  while (Origin* const origin = freed) {
    freed = origin->next;
    origin->lined = false;
  }
  // Backwards: an item that leaves takes the last one's place, already seen.
  for (std::size_t i = items.size(); i-- > 0;) {
    Item& item = *items[i];
    if (item.dropped) {
      forget(item);
    } else if (!item.over) {
      end(item, code, why);
    }
  }
}

// Ends every get left with the multi interface's failure, in its words.
void Batch::State::fail(CURLMcode code) noexcept {
  Text text{};
  endall(FromMulti(code), MultiFailure(code, text), kMultiFailed);
}

// Lets every ended get's client go without its done.
void Batch::State::dismiss() noexcept {
  while (Item* const item = ended.pop()) {
    if (item->client != nullptr) detail::Transfer::Leave(*item->client);
    forget(*item);
  }
}

// Hands each ended get's client to `done`, in end order. What `done` throws
// ends the perform: every get left ends, no other done is called, and the
// exception is returned.
std::exception_ptr Batch::State::tell(const std::function<void(Curl&)>& done) noexcept {
  while (Item* const item = ended.pop()) {
    Curl* const client = item->client;
    if (client != nullptr) detail::Transfer::Leave(*client);
    forget(*item);
    if (client == nullptr) continue;
    try {
      done(*client);
    } catch (...) {
      std::exception_ptr thrown = std::current_exception();
      endall(CURLE_ABORTED_BY_CALLBACK, kDoneThrew, kDoneThrew);
      dismiss();
      return thrown;
    }
  }
  return nullptr;
}

Batch::Batch() : state(std::make_unique<State>()) {
  state->pool = std::make_unique<detail::Pool>();
  state->multi.reset(curl_multi_init());
  state->share.reset(curl_share_init());
  if (state->multi == nullptr || state->share == nullptr) throw std::bad_alloc();
  const CURLSHcode shared =
      curl_share_setopt(state->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (shared == CURLSHE_NOMEM) throw std::bad_alloc();
  // A libcurl that cannot share them still keeps each handle's own.
  if (shared != CURLSHE_OK) state->share.reset();
}

Batch::~Batch() = default;
Batch::Batch(Batch&& other) noexcept = default;
Batch& Batch::operator=(Batch&& other) noexcept = default;

Batch& Batch::add(Curl& client, const std::string& url) noexcept {
  if (state == nullptr) {
    detail::Transfer::Refuse(client, CURLE_FAILED_INIT, kMovedFrom);
    return *this;
  }
  State& s = *state;
  if (detail::Queued* const earlier = detail::Transfer::PlaceOf(client);
      earlier != nullptr && !earlier->over) {
    if (!earlier->started) {
      // Not sent yet: it leaves the queue now.
      earlier->dropped = true;
      detail::Transfer::Leave(client);
    } else {
      earlier->twice = true;  // its outcome, when it ends, is this refusal
    }
    detail::Transfer::Refuse(client, CURLE_BAD_FUNCTION_ARGUMENT, kQueuedTwice);
    return *this;
  }
  if (s.ending) {
    detail::Transfer::Refuse(client, s.endcode, s.endwhy);
    return *this;
  }
  try {
    auto item = std::make_unique<Item>();
    item->made = detail::Transfer::Snapshot(client);
    item->url = url;
    if (const std::string origin = HttpsOrigin(url); !origin.empty()) {
      item->origin = &s.origins[origin];
      item->origin->freed = &s.freed;
    }
    item->run = std::make_unique<detail::Transfer>(*item->made);
    item->transfer = item->run.get();
    item->index = s.items.size();
    item->added = s.adds++;
    s.items.push_back(std::move(item));
  } catch (...) {
    detail::Transfer::Refuse(client, CURLE_OUT_OF_MEMORY, nullptr);
    return *this;
  }
  Item& item = *s.items.back();
  const CURLcode code = s.prepare(item);
  if (code != CURLE_OK) {
    item.run->finish(item.easy.get(), code);
    detail::Transfer::Hand(*item.made, client);
    s.forget(item);
    return *this;
  }
  detail::Transfer::Enqueue(client, item);
  s.waiting.push(&item);
  return *this;
}

void Batch::perform() {
  perform([](Curl& /*client*/) {});
}

void Batch::perform(const std::function<void(Curl&)>& done) {
  if (state == nullptr) return;
  State& s = *state;
  if (s.performing) throw std::logic_error(kNested);
  // However it ends, the next perform starts afresh.
  struct Over {
    State* s;
    Over(const Over&) = delete;
    Over(Over&&) = delete;
    Over& operator=(const Over&) = delete;
    Over& operator=(Over&&) = delete;
    ~Over() {
      s->performing = false;
      s->ending = false;
      s->sunk = nullptr;
    }
  } const over{&s};
  s.performing = true;

  const CURLMcode limited = curl_multi_setopt(s.multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS,
                                              static_cast<long>(std::min<std::size_t>(s.maxconn, LONG_MAX)));
  if (limited != CURLM_OK) s.fail(limited);

  std::exception_ptr threw;  // by done
  while (true) {
    if (s.cancelled.exchange(false)) s.endall(CURLE_ABORTED_BY_CALLBACK, kCancelled, kCancelled);
    s.launch();
    s.release();
    s.expire(Clock::now());
    if (threw == nullptr) {
      threw = s.tell(done);
    } else {
      s.dismiss();
    }
    if (s.items.empty()) break;
    if (!s.waiting.empty() || !s.ended.empty()) continue;  // added or ended meanwhile
    int running = 0;
    const CURLMcode performed = curl_multi_perform(s.multi.get(), &running);
    s.drain();
    if (performed != CURLM_OK) {
      s.fail(performed);
      continue;
    }
    if (!s.waiting.empty() || !s.ended.empty() || s.freed != nullptr || s.items.empty()) continue;
    const CURLMcode polled = curl_multi_poll(s.multi.get(), nullptr, 0, s.wait(Clock::now()), nullptr);
    if (polled != CURLM_OK) {
      s.drain();
      s.fail(polled);
    }
  }

  if (threw == nullptr) threw = s.sunk;
  if (threw != nullptr) std::rethrow_exception(threw);
}

void Batch::cancel() noexcept {
  if (state == nullptr) return;
  state->cancelled.store(true);
  // Should the wakeup fail, the perform still sees the cancel when its poll
  // next returns, within a second.
  if (curl_multi_wakeup(state->multi.get()) != CURLM_OK) return;
}

Batch& Batch::maxconnections(std::size_t n) noexcept {
  if (state != nullptr) state->maxconn = n;
  return *this;
}

}  // namespace orvex
