// A batch get's next try on its item: once more after a first try that
// retry()'d, the same try again after the batch stopped it at its socket,
// or the next hop of a redirect it follows.

#include "batch_state.hpp"
#include "redirect.hpp"

namespace orvex {

using detail::HttpsOrigin;

namespace {

// A new try of the item's get; null, its want of memory recorded, when none
// can be made.
std::unique_ptr<detail::Transfer> NextTry(const Item& item) noexcept {
  try {
    return std::make_unique<detail::Transfer>(*item.made);
  } catch (...) {
    detail::Transfer::Refuse(*item.made, CURLE_OUT_OF_MEMORY, nullptr);
    return nullptr;
  }
}

}  // namespace

// Makes a get whose first try retry()'d once more, on a new connection,
// within what is left of its time limit; false when it cannot (its outcome
// is then recorded).
bool Batch::State::retry(Item& item) noexcept {
  std::unique_ptr<detail::Transfer> fresh = NextTry(item);
  if (fresh == nullptr) return false;
  fresh->again(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - item.begun).count());
  return relaunch(item, std::move(fresh));
}

// Makes a get stopped before its connection began (Opening) once more, the
// same try, held until the connection it waits for is up; false when it
// cannot (its outcome is then recorded).
bool Batch::State::resume(Item& item) noexcept {
  item.deferred = false;
  std::unique_ptr<detail::Transfer> fresh = NextTry(item);
  if (fresh == nullptr) return false;
  fresh->resumes(*item.transfer);
  item.washeld = true;  // its time limit counts from its first try
  return relaunch(item, std::move(fresh));
}

// Runs the item's next try, `fresh`, in place of the one that ended; false
// when it cannot even start (its outcome is then recorded).
bool Batch::State::relaunch(Item& item, std::unique_ptr<detail::Transfer> fresh) noexcept {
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

// Makes the next hop of a get whose answer is a redirect it follows, as get
// does, on the same item and within what is left of its one time limit;
// false when the answer stands (then its outcome is recorded).
bool Batch::State::follow(Item& item) noexcept {
  if (ending || item.client == nullptr || item.twice) return false;
  Curl& made = *item.made;
  if (!detail::Transfer::Redirected(made, item.hops)) return false;
  std::unique_ptr<detail::Transfer> fresh;
  Origin* origin = nullptr;
  try {
    fresh = std::make_unique<detail::Transfer>(made);
    if (item.hops == 0) item.first = std::move(item.url);
    item.url = made.lasturl();
    if (const std::string name = HttpsOrigin(item.url); !name.empty()) {
      origin = &origins[name];
      origin->freed = &freed;
    }
  } catch (...) {
    detail::Transfer::Refuse(made, CURLE_OUT_OF_MEMORY, nullptr);
    return false;
  }
  ++item.hops;
  item.bare = item.bare || !detail::SameOrigin(item.first, item.url);
  item.origin = origin;
  return relaunch(item, std::move(fresh));
}

}  // namespace orvex
