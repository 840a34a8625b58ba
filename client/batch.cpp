#include <orvex/batch.hpp>

#include "handles.hpp"
#include "reuse.hpp"
#include "transfer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCancelled = "cancelled: the batch's perform was asked to end it";
constexpr const char* kQueuedTwice = "the client was already queued in this batch: neither get was sent";
constexpr const char* kMovedFrom = "the batch was moved from: nothing was queued";

// An idle poll still looks at held gets' time limits this often.
constexpr std::chrono::milliseconds kLongestWait(1000);

// "host:port" as written after https:// (lower case), which names the
// connection the URL's gets could share; empty for anything but https. Two
// spellings of one origin are taken as two: their first gets then go out at
// once, which costs a connection, never a get.
std::string HttpsOrigin(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (detail::AsciiLower(url[i]) != kScheme[i]) return {};
  }
  std::string origin;
  for (std::size_t i = kScheme.size(); i < url.size() && url[i] != '/' && url[i] != '?' && url[i] != '#';
       ++i) {
    origin.push_back(detail::AsciiLower(url[i]));
  }
  return origin;
}

using detail::FromMulti;
using detail::MultiFailure;
using Text = detail::ErrorText;

// One queued get: the client's transfer and the easy handle that runs it.
struct Item {
  enum class Stage { kHeld, kRunning, kDone };

  Curl* client = nullptr;
  std::unique_ptr<detail::Transfer> transfer;
  detail::EasyPtr easy;  // declared after `transfer`, so cleaned up before it
  std::string url;
  std::string origin;  // https only; empty: never held
  Item* lead = this;   // the get its origin's connection waits on; itself when none
  std::optional<Clock::time_point> deadline;
  Stage stage = Stage::kHeld;
  bool inmulti = false;
  bool ready = false;        // reached pre-transfer: its connection is up
  bool* anyready = nullptr;  // the batch's note that some get did
};

}  // namespace

struct Batch::State {
  // Declared in this order so that the easy handles go first, then the
  // multi handle with its connections, then the TLS sessions, and the pool
  // last: connections call into it as they close, and so does their TLS
  // contexts' session guard.
  std::unique_ptr<detail::Pool> pool;  // knows the connections `multi` keeps
  detail::SharePtr share;              // null: this libcurl shares no TLS sessions
  detail::MultiPtr multi;
  std::atomic<bool> cancelled{false};
  std::size_t maxconn = 0;
  std::size_t cached = 0;  // idle connections kept between performs
  bool anyready = false;
  std::vector<std::string> multiplexed;  // https origins whose last get went over HTTP/2
  std::vector<std::unique_ptr<Item>> queue;

  // The running perform's bookkeeping.
  Clock::time_point begun;
  std::size_t unfinished = 0;
  bool ending = false;  // every get left ends now: none takes the lead

  [[nodiscard]] CURLcode prepare(Item& item) noexcept;
  void start(Item& item) noexcept;
  [[nodiscard]] bool retry(Item& item) noexcept;
  void end(Item& item, CURLcode code, const char* why) noexcept;
  void settle(Item& item, CURLcode code, const char* why) noexcept;  // end()'s record, once out of libcurl
  void fail(CURLMcode code) noexcept;
  [[nodiscard]] bool multiplexing(const std::string& origin) const noexcept;
  void learn(const Item& item, CURLcode code) noexcept;
  void release() noexcept;
  void expire(Clock::time_point now) noexcept;
  void drain() noexcept;
  void endall(CURLcode code, const char* why) noexcept;
  [[nodiscard]] std::chrono::milliseconds wait(Clock::time_point now) const noexcept;
};

namespace {

void Ready(void* user) noexcept {
  auto* const item = static_cast<Item*>(user);
  item->ready = true;
  *item->anyready = true;
}

}  // namespace

// Sets up the item's transfer on a new easy handle: the get's own options
// (a batched one keeps its TLS sessions, whatever the client's reuse says),
// and what a batch's handles need beyond them: the batch's share of those
// sessions, and no signals, as libcurl asks of every handle in a program
// with threads.
CURLcode Batch::State::prepare(Item& item) noexcept {
  item.easy.reset(curl_easy_init());
  item.transfer->batched(pool.get());
  CURLcode code = item.transfer->prepare(item.easy.get(), item.url);
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(item.easy.get(), option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  if (share != nullptr) set(CURLOPT_SHARE, share.get());
  if (code == CURLE_OK) item.transfer->onpretransfer(&Ready, &item);
  return code;
}

// Makes a get whose first try was handed a stale kept connection once more,
// on a new one, within what is left of its time limit; false when it cannot
// (its outcome is then recorded).
bool Batch::State::retry(Item& item) noexcept {
  std::unique_ptr<detail::Transfer> transfer;
  try {
    transfer = std::make_unique<detail::Transfer>(*item.client);
  } catch (...) {
    detail::Transfer::Refuse(*item.client, CURLE_OUT_OF_MEMORY, nullptr);
    return false;
  }
  transfer->again(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count());
  item.easy.reset();  // before the transfer it points at
  item.transfer = std::move(transfer);
  item.ready = false;
  const CURLcode code = prepare(item);
  if (code != CURLE_OK) {
    item.transfer->finish(item.easy.get(), code);
    return false;
  }
  start(item);  // which records the outcome itself when it cannot start
  return true;
}

// Hands the get to libcurl, with what is left of its time limit when it was
// held; a get whose time ran out meanwhile ends as libcurl would end it.
void Batch::State::start(Item& item) noexcept {
  if (item.deadline) {
    const auto now = Clock::now();
    if (now >= *item.deadline) {
      const auto limit = item.transfer->timelimit();
      Text text{};
      std::snprintf(text.data(), text.size(),
                    "Operation timed out after %lld milliseconds with 0 bytes received",
                    static_cast<long long>(limit));
      return end(item, CURLE_OPERATION_TIMEDOUT, text.data());
    }
    // libcurl's clock starts now: it gets what is left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*item.deadline - now).count();
    const long ms = left > LONG_MAX ? LONG_MAX : static_cast<long>(left);
    const CURLcode code = curl_easy_setopt(item.easy.get(), CURLOPT_TIMEOUT_MS, ms);
    if (code != CURLE_OK) return end(item, code, nullptr);
  }
  const CURLMcode added = curl_multi_add_handle(multi.get(), item.easy.get());
  if (added != CURLM_OK) {
    Text text{};
    return end(item, FromMulti(added), MultiFailure(added, text));
  }
  item.inmulti = true;
  item.stage = Item::Stage::kRunning;
}

// Records how the get ended in its client. The first get to an origin that
// ended before its connection was up hands the lead to the next one.
void Batch::State::end(Item& item, CURLcode code, const char* why) noexcept {
  if (item.inmulti) {
    item.inmulti = false;
    // Its connection is noted before the handle leaves, for the next get
    // libcurl hands it to (and the batch's notes forget the handle).
    item.transfer->done(item.easy.get());
    const CURLMcode removed = curl_multi_remove_handle(multi.get(), item.easy.get());
    if (removed != CURLM_OK && code == CURLE_OK) {
      Text text{};
      return settle(item, FromMulti(removed), MultiFailure(removed, text));
    }
  }
  settle(item, code, why);
}

void Batch::State::settle(Item& item, CURLcode code, const char* why) noexcept {
  if (!item.origin.empty()) learn(item, code);
  item.transfer->finish(item.easy.get(), code, why);
  // Its first outcome is never told: the second try's is.
  if (item.transfer->retry() && !ending && retry(item)) return;
  item.easy.reset();
  item.stage = Item::Stage::kDone;
  --unfinished;
  if (ending || item.lead != &item || item.ready) return;
  Item* next = nullptr;
  for (const auto& other : queue) {
    if (other->lead != &item || other.get() == &item || other->stage != Item::Stage::kHeld) continue;
    if (next == nullptr) next = other.get();
    other->lead = next;
  }
  if (next != nullptr) start(*next);
}

// Sends the held gets whose origin's connection is up: libcurl now knows
// whether they can share it.
void Batch::State::release() noexcept {
  anyready = false;
  for (const auto& item : queue) {
    if (item->stage == Item::Stage::kHeld && item->lead != item.get() && item->lead->ready) start(*item);
  }
}

void Batch::State::expire(Clock::time_point now) noexcept {
  for (const auto& item : queue) {
    if (item->stage == Item::Stage::kHeld && item->deadline && now >= *item->deadline) start(*item);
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
    const auto done = std::find_if(queue.begin(), queue.end(), [message](const std::unique_ptr<Item>& item) {
      return item->stage == Item::Stage::kRunning && item->easy.get() == message->easy_handle;
    });
    if (done != queue.end()) end(**done, result, nullptr);
  }
}

void Batch::State::endall(CURLcode code, const char* why) noexcept {
  ending = true;
  for (const auto& item : queue) {
    if (item->stage != Item::Stage::kDone) end(*item, code, why);
  }
  ending = false;
}

bool Batch::State::multiplexing(const std::string& origin) const noexcept {
  return std::find(multiplexed.begin(), multiplexed.end(), origin) != multiplexed.end();
}

// Notes whether the get's origin multiplexes, from how its get ended: HTTP/2,
// or a failure, after which its first get goes alone again.
void Batch::State::learn(const Item& item, CURLcode code) noexcept {
  long version = CURL_HTTP_VERSION_NONE;
  const bool two = code == CURLE_OK && item.easy != nullptr &&
                   curl_easy_getinfo(item.easy.get(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                   version >= CURL_HTTP_VERSION_2_0;
  const auto known = std::find(multiplexed.begin(), multiplexed.end(), item.origin);
  if (!two) {
    if (known != multiplexed.end()) multiplexed.erase(known);
  } else if (known == multiplexed.end()) {
    try {
      multiplexed.push_back(item.origin);
    } catch (...) {
      // no memory: the origin's first get goes alone next time, as it did
    }
  }
}

// Ends every get left with the multi interface's failure, in its words.
void Batch::State::fail(CURLMcode code) noexcept {
  Text text{};
  endall(FromMulti(code), MultiFailure(code, text));
}

// How long the poll may sleep: until the first held get's time runs out.
std::chrono::milliseconds Batch::State::wait(Clock::time_point now) const noexcept {
  auto wait = kLongestWait;
  for (const auto& item : queue) {
    if (item->stage != Item::Stage::kHeld || !item->deadline) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*item->deadline - now);
    if (left < wait) wait = left < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0) : left;
  }
  return wait;
}

Batch::Batch() : state(std::make_unique<State>()) {
  state->multi.reset(curl_multi_init());
  state->share.reset(curl_share_init());
  state->pool = std::make_unique<detail::Pool>();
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
  auto& queue = state->queue;
  const auto queued = std::find_if(queue.begin(), queue.end(), [&client](const std::unique_ptr<Item>& item) {
    return item->client == &client;
  });
  if (queued != queue.end()) {
    queue.erase(queued);
    detail::Transfer::Refuse(client, CURLE_BAD_FUNCTION_ARGUMENT, kQueuedTwice);
    return *this;
  }
  try {
    auto item = std::make_unique<Item>();
    item->client = &client;
    item->url = url;
    item->origin = HttpsOrigin(url);
    item->anyready = &state->anyready;
    item->transfer = std::make_unique<detail::Transfer>(client);
    queue.push_back(std::move(item));
  } catch (...) {
    detail::Transfer::Refuse(client, CURLE_OUT_OF_MEMORY, nullptr);
    return *this;
  }
  Item& item = *queue.back();
  const CURLcode code = state->prepare(item);
  if (code != CURLE_OK) {
    item.transfer->finish(item.easy.get(), code);
    queue.pop_back();
  }
  return *this;
}

void Batch::perform() {
  if (state == nullptr) return;
  State& s = *state;
  // However it ends, the queue is empty after.
  struct Emptied {
    State* s;
    Emptied(const Emptied&) = delete;
    Emptied(Emptied&&) = delete;
    Emptied& operator=(const Emptied&) = delete;
    Emptied& operator=(Emptied&&) = delete;
    ~Emptied() { s->queue.clear(); }
  } const emptied{&s};

  const auto begun = Clock::now();
  s.begun = begun;
  s.unfinished = s.queue.size();
  s.anyready = false;
  for (const auto& item : s.queue) {
    const std::int64_t limit = item->transfer->timelimit();
    if (limit > 0) item->deadline = begun + std::chrono::milliseconds(limit);
    // The first get to each https origin goes alone; the others wait for
    // its connection, so that over HTTP/2 they share it. Where the last
    // perform's gets found HTTP/2, its connection is most likely kept: all
    // go at once and find it.
    if (item->origin.empty() || s.multiplexing(item->origin)) continue;
    for (const auto& earlier : s.queue) {
      if (earlier == item) break;
      if (earlier->origin == item->origin) {
        item->lead = earlier.get();
        break;
      }
    }
  }

  if (s.cancelled.exchange(false)) {
    s.endall(CURLE_ABORTED_BY_CALLBACK, kCancelled);
  } else {
    // libcurl keeps four idle connections per handle it holds, which
    // shrinks to four as the last gets end: keep as many as the largest
    // perform used, for the next.
    s.cached = std::max(s.cached, s.maxconn > 0 ? s.maxconn : s.queue.size());
    s.pool->notes.widen(s.cached);
    const auto clamp = [](std::size_t n) { return static_cast<long>(std::min<std::size_t>(n, LONG_MAX)); };
    CURLMcode limited = curl_multi_setopt(s.multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, clamp(s.maxconn));
    if (limited == CURLM_OK)
      limited = curl_multi_setopt(s.multi.get(), CURLMOPT_MAXCONNECTS, clamp(s.cached));
    if (limited != CURLM_OK) s.fail(limited);
    for (const auto& item : s.queue) {
      if (item->stage == Item::Stage::kHeld && item->lead == item.get()) s.start(*item);
    }
  }

  while (s.unfinished > 0) {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(s.multi.get(), &running);
    s.drain();
    if (performed != CURLM_OK) {
      s.fail(performed);
      break;
    }
    if (s.anyready) s.release();
    const auto now = Clock::now();
    s.expire(now);
    if (s.unfinished == 0) break;
    if (s.cancelled.exchange(false)) {
      s.endall(CURLE_ABORTED_BY_CALLBACK, kCancelled);
      break;
    }
    const auto wait = static_cast<int>(s.wait(now).count());
    const CURLMcode polled = curl_multi_poll(s.multi.get(), nullptr, 0, wait, nullptr);
    if (polled != CURLM_OK) {
      s.drain();
      s.fail(polled);
    }
  }

  std::exception_ptr thrown;
  for (const auto& item : s.queue) {
    if (thrown == nullptr) thrown = item->transfer->thrown();
  }
  if (thrown != nullptr) std::rethrow_exception(thrown);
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
