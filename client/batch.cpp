/*
 * Runs queued gets concurrently over one libcurl multi handle, all on the thread that calls
 * perform(). add() snapshots the client's settings into an Item and queues it, and touches no
 * network. perform() then loops: it hands waiting gets to libcurl, tells `done` of ended ones,
 * drives transfers and sleeps until something is due, until no item is left. Refusals and failures
 * are written into the client, since add() has no other way to report them.
 */
#include <orvex/batch.hpp>

#include "batch_state.hpp"

namespace orvex {

using detail::HttpsOrigin;
using detail::kCancelled;
using detail::kMovedFrom;
using detail::kNested;
using detail::kQueuedTwice;
using detail::Text;

Batch::Batch() : state(std::make_unique<State>()) {
  state->pool = std::make_unique<detail::Pool>();
  state->multi.reset(curl_multi_init());
  state->share.reset(curl_share_init());
  if (state->multi == nullptr || state->share == nullptr) throw std::bad_alloc();
  const CURLSHcode shared =
      curl_share_setopt(state->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Any other refusal leaves `share` null, and prepare() then sets no CURLOPT_SHARE.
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
    // The dropped Item stays linked in the waiting line, so it is freed later, by launch() or
    // endall().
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
    item->made = detail::Transfer::Snapshot(client, url);
    item->url = url;
    if (const std::string origin = HttpsOrigin(url); !origin.empty()) {
      item->origin = &s.origins[origin];
      // Map nodes and the heap-held State keep their addresses, so these pointers survive a rehash
      // and a move of the Batch.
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
  // On failure the client has its outcome at once and no `done` follows; forget() destroys `item`,
  // so nothing may touch it afterwards.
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
  // Thrown before `over` exists, so the outer perform's flags stay as they are.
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
    // The exchange uses the request up: one cancel ends one perform, even if it came before that
    // perform began.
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
    // Polling now could sleep up to a second while these gets sit idle.
    if (!s.waiting.empty() || !s.ended.empty()) continue;  // added or ended meanwhile
    int running = 0;
    const CURLMcode performed = curl_multi_perform(s.multi.get(), &running);
    // Drained before the failure check, so gets that did finish keep their own results.
    s.drain();
    if (performed != CURLM_OK) {
      s.fail(performed);
      continue;
    }
    s.stalls(Clock::now());
    if (!s.waiting.empty() || !s.ended.empty() || s.freed != nullptr || s.items.empty()) continue;
    // With a held get due in 250 ms and no stall limits, this sleeps at most 250 ms, otherwise up
    // to 1000.
    const CURLMcode polled = curl_multi_poll(s.multi.get(), nullptr, 0, s.wait(Clock::now()), nullptr);
    if (polled != CURLM_OK) {
      s.drain();
      s.fail(polled);
    }
  }

  // An exception from `done` takes precedence over one from a sink.
  if (threw == nullptr) threw = s.sunk;
  if (threw != nullptr) std::rethrow_exception(threw);
}

void Batch::cancel() noexcept {
  if (state == nullptr) return;
  // Stored before the wakeup, so the woken loop finds it set.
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
