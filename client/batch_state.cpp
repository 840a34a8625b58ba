#include "batch_state.hpp"

namespace orvex {

using detail::FromMulti;
using detail::IsHttps;
using detail::kDoneThrew;
using detail::kDropped;
using detail::kLongestWaitMs;
using detail::kMultiFailed;
using detail::kQueuedTwice;
using detail::MultiFailure;
using detail::Opening;
using detail::Text;
using detail::Up;
using detail::Waited;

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
  if (detail::Transfer::Following(*item.made)) item.run->follows();
  if (item.hops > 0) {
    item.run->hop(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - item.begun).count(),
                  item.bare);
  }
  CURLcode code = item.run->prepare(item.easy.get(), item.url);
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(item.easy.get(), option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  if (share != nullptr) set(CURLOPT_SHARE, share.get());
  set(CURLOPT_PRIVATE, static_cast<void*>(&item));
  if (code == CURLE_OK && item.origin != nullptr) {
    item.run->onpretransfer(&Up, &item);
    set(CURLOPT_SOCKOPTFUNCTION, &Opening);
    set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&item));
  }
  if (IsHttps(item.url)) set(CURLOPT_PIPEWAIT, 1L);
  return code;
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
  if (item.run->watched()) watch(item);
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

void Batch::State::watch(Item& item) noexcept {
  item.watchprev = nullptr;
  item.watchnext = watched;
  if (watched != nullptr) watched->watchprev = &item;
  watched = &item;
  item.watching = true;
}

void Batch::State::unwatch(Item& item) noexcept {
  if (item.watchprev != nullptr) {
    item.watchprev->watchnext = item.watchnext;
  } else {
    watched = item.watchnext;
  }
  if (item.watchnext != nullptr) item.watchnext->watchprev = item.watchprev;
  item.watchprev = item.watchnext = nullptr;
  item.watching = false;
}

// After each curl_multi_perform: notes which watched gets heard a byte, and
// ends those that heard none for their stall limit, with what came so far.
void Batch::State::stalls(Clock::time_point now) noexcept {
  for (Item* item = watched; item != nullptr;) {
    Item* const after = item->watchnext;  // end() unlinks it
    item->run->look(now);
    if (item->run->stalled(now)) end(*item, CURLE_OPERATION_TIMEDOUT, nullptr);
    item = after;
  }
}

// How long the poll may sleep: until the soonest deadline of a held get, or
// of a running get's stall limit.
int Batch::State::wait(Clock::time_point now) const noexcept {
  int wait = kLongestWaitMs;
  if (!deadlines.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines.begin()->first - now).count();
    wait = static_cast<int>(std::clamp<long long>(left, 0, kLongestWaitMs));
  }
  for (const Item* item = watched; item != nullptr; item = item->watchnext) wait = item->run->wait(now, wait);
  return wait;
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
    if (item.watching) unwatch(item);
    --running;
    if (Origin* const origin = item.origin) {
      if (item.opening) {
        item.opening = false;
        --origin->opening;  // its connection never came up
      }
      // Idle, its connection may end before the next get: that one goes alone again.
      if (--origin->running == 0) origin->up = false;
      long version = CURL_HTTP_VERSION_NONE;
      if (code == CURLE_OK &&
          curl_easy_getinfo(item.easy.get(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
          version != CURL_HTTP_VERSION_NONE) {
        (version < CURL_HTTP_VERSION_2_0 ? origin->serial : origin->multiplexed) = true;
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
  if (item.deferred && !ending && resume(item)) return;
  // Its first outcome is never told: the second try's is.
  if (item.run->retry() && !ending && retry(item)) return;
  // A redirect it follows is never told either: the answer is.
  if (follow(item)) return;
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

}  // namespace orvex
