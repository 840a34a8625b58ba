// A client's place in a batch: the batch's get runs on a snapshot of the
// client's settings, taken at add, and hands the outcome back to the client
// when it ends; meanwhile the client only points at its place, so that it
// can let go of the get when it goes away.

#include <memory>
#include <string>
#include <utility>

#include "redirect.hpp"
#include "transfer.hpp"  // where these members of Transfer are declared

namespace orvex::detail {

void Transfer::Enqueue(Curl& client, Queued& place) noexcept {
  Leave(client);
  place.client = &client;
  client.queued = &place;
}

void Transfer::Leave(Curl& client) noexcept {
  Queued* const place = client.queued;
  if (place == nullptr) return;
  place->client = nullptr;
  if (place->transfer != nullptr) place->transfer->cut();
  client.queued = nullptr;
}

bool Transfer::IsQueued(const Curl& client) noexcept {
  return client.queued != nullptr && !client.queued->over;
}

Queued* Transfer::PlaceOf(const Curl& client) noexcept {
  return client.queued;
}

std::unique_ptr<Curl> Transfer::Snapshot(Curl& client, const std::string& url) {
  // The last outcome is set aside meanwhile, so that only the settings are
  // copied (a body may be large), and put back however the copy ends.
  struct Aside {
    explicit Aside(Curl& c) noexcept
        : client(c), body(std::move(c.body)), error(std::move(c.error)), headers(std::move(c.headers)) {}
    Aside(const Aside&) = delete;
    Aside(Aside&&) = delete;
    Aside& operator=(const Aside&) = delete;
    Aside& operator=(Aside&&) = delete;
    ~Aside() {
      client.body = std::move(body);
      client.error = std::move(error);
      client.headers = std::move(headers);
    }
    Curl& client;
    std::string body;
    std::string error;
    Fields headers;
  } const aside(client);
  auto made = std::make_unique<Curl>(client);
  made->requested = url;
  return made;
}

bool Transfer::Following(const Curl& client) noexcept {
  return client.hops > 0;
}

bool Transfer::Redirected(Curl& client, std::size_t made) noexcept {
  if (client.hops == 0 || client.result != CURLE_OK || !Followed(client.status)) return false;
  std::string next;
  client.result = client.redirect(client.requested, made, next);
  if (client.result != CURLE_OK || next.empty()) return false;
  client.requested.swap(next);
  return true;
}

void Transfer::Hand(Curl& from, Curl& to) noexcept {
  to.result = from.result;
  to.requested.swap(from.requested);
  to.status = from.status;
  to.body = std::move(from.body);
  to.error = std::move(from.error);
  to.headers = std::move(from.headers);
}

}  // namespace orvex::detail
