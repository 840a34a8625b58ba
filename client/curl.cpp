#include <orvex/curl.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "handles.hpp"
#include "redirect.hpp"
#include "reuse.hpp"
#include "transfer.hpp"

namespace orvex {
namespace {

// Appends a copy of every line of `list`; null when a line cannot be copied,
// and then nothing is left allocated.
curl_slist* CopyList(const curl_slist* list) noexcept {
  curl_slist* copy = nullptr;
  for (; list != nullptr; list = list->next) {
    curl_slist* const grown = curl_slist_append(copy, list->data);
    if (grown == nullptr) {
      curl_slist_free_all(copy);
      return nullptr;
    }
    copy = grown;
  }
  return copy;
}

// A field name is an RFC 9110 token. Anything else, a ':' above all, would
// make the server read another header than the one named ("X-A:B: v" is
// header X-A), or break the line.
bool IsToken(const std::string& name) noexcept {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (const char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A field value holds no control character but HTAB: CR or LF would start a
// new line (or a new request), NUL would cut the text short, and VT, FF and
// the like are read as blanks by some parsers, libcurl's among them. Bytes
// from 0x80 up are allowed, as RFC 9110's obs-text.
bool IsFieldText(const std::string& text) noexcept {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// Appends "name: value" to `list`. Throws std::bad_alloc, and then libcurl
// has left the list as it was.
template <class List>
void AppendLine(List& list, const std::string& name, const std::string& value) {
  const std::string line = name + ": " + value;
  curl_slist* const grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  // `grown` heads the same list (or a new one when there was none): take it
  // over without freeing what it holds.
  static_cast<void>(list.release());
  list.reset(grown);
}

}  // namespace

Curl::~Curl() {
  detail::Transfer::Leave(*this);
}

// A member copy that throws unwinds the members built before it: the list,
// owned by its unique_ptr, goes with them.
Curl::Curl(const Curl& other)
    : result(other.result),
      body(other.body),
      headerlist(CopyList(other.headerlist.get())),
      agent(other.agent),
      timeoutms(other.timeoutms),
      connectms(other.connectms),
      stallms(other.stallms),
      hops(other.hops),
      requested(other.requested),
      decoding(other.decoding),
      status(other.status),
      reusing(other.reusing),
      bodycap(other.bodycap),
      error(other.error),
      headers(other.headers),
      // A copy of the callable, not a share of it: what it holds is the
      // copy's own, as for every other setting.
      bodysink(other.bodysink != nullptr ? std::make_shared<const Sink>(*other.bodysink) : nullptr) {
  if (other.headerlist != nullptr && headerlist == nullptr) {
    throw std::bad_alloc();
  }
}

Curl& Curl::operator=(const Curl& other) {
  if (this != &other) {
    Curl copy(other);
    swap(copy);
  }
  return *this;
}

Curl::Curl(Curl&& other) noexcept {
  swap(other);
}

Curl& Curl::operator=(Curl&& other) noexcept {
  Curl taken(std::move(other));
  swap(taken);
  return *this;
}

// A queued get is tied to the object, not to what it holds: it lets go of
// both (and `queued` is never swapped).
void Curl::swap(Curl& other) noexcept {
  detail::Transfer::Leave(*this);
  detail::Transfer::Leave(other);
  using std::swap;
  swap(kept, other.kept);
  swap(result, other.result);
  swap(body, other.body);
  swap(headerlist, other.headerlist);
  swap(agent, other.agent);
  swap(timeoutms, other.timeoutms);
  swap(connectms, other.connectms);
  swap(stallms, other.stallms);
  swap(hops, other.hops);
  swap(requested, other.requested);
  swap(decoding, other.decoding);
  swap(status, other.status);
  swap(reusing, other.reusing);
  swap(bodycap, other.bodycap);
  swap(error, other.error);
  swap(headers, other.headers);
  swap(bodysink, other.bodysink);
}

Curl& Curl::header(const std::string& name, const std::string& value) {
  if (IsToken(name) && IsFieldText(value)) AppendLine(headerlist, name, value);
  return *this;
}

// The map's lines are made apart and joined to the list at the end, so that
// running out of memory half way adds none of them.
Curl& Curl::header(const std::map<std::string, std::string>& headers) {
  std::unique_ptr<curl_slist, SlistFree> lines;
  for (const auto& [name, value] : headers) {
    if (IsToken(name) && IsFieldText(value)) AppendLine(lines, name, value);
  }
  if (lines == nullptr) return *this;
  if (headerlist == nullptr) {
    headerlist = std::move(lines);
  } else {
    curl_slist* last = headerlist.get();
    while (last->next != nullptr) last = last->next;
    last->next = lines.release();
  }
  return *this;
}

Curl& Curl::clearheader() noexcept {
  headerlist.reset();
  return *this;
}

Curl& Curl::useragent(const std::string& text) {
  if (IsFieldText(text)) agent = text;
  return *this;
}

Curl& Curl::clearuseragent() noexcept {
  agent.clear();
  return *this;
}

Curl& Curl::timeout(std::int64_t milliseconds) noexcept {
  timeoutms = milliseconds;
  return *this;
}

Curl& Curl::connecttimeout(std::int64_t milliseconds) noexcept {
  connectms = milliseconds;
  return *this;
}

Curl& Curl::stalltimeout(std::int64_t milliseconds) noexcept {
  stallms = milliseconds;
  return *this;
}

Curl& Curl::follow(std::size_t redirects) noexcept {
  hops = redirects;
  return *this;
}

std::string Curl::lasturl() const {
  return requested;
}

Curl& Curl::decompress(bool on) noexcept {
  decoding = on;
  return *this;
}

Curl& Curl::reuse(bool on) noexcept {
  reusing = on;
  if (!on) kept.reset();
  return *this;
}

// Held apart, so that a get running it keeps it alive whatever the sink
// itself does to the client's.
Curl& Curl::sink(std::function<bool(std::string_view)> piece) {
  bodysink = piece ? std::make_shared<const Sink>(std::move(piece)) : nullptr;
  return *this;
}

Curl& Curl::clearsink() noexcept {
  bodysink = nullptr;
  return *this;
}

Curl& Curl::maxbody(std::size_t bytes) noexcept {
  bodycap = bytes;
  return *this;
}

std::string Curl::lasterror() const {
  if (result == CURLE_OK) return {};
  return error.empty() ? std::string(curl_easy_strerror(result)) : error;
}

std::optional<std::string> Curl::lastheader(const std::string& name) const {
  const auto same = [](char a, char b) { return detail::AsciiLower(a) == detail::AsciiLower(b); };
  for (const auto& [field, value] : headers) {
    if (field.size() == name.size() && std::equal(field.begin(), field.end(), name.begin(), same))
      return value;
  }
  return std::nullopt;
}

// Where a followed redirect's hop leads, or why it ends the get instead:
// `code` CURLE_OK and `next` the URL to ask. The get's outcome so far is the
// redirect's. Never throws.
CURLcode Curl::redirect(const std::string& from, std::size_t made, std::string& next) noexcept {
  try {
    const std::optional<std::string> location = lastheader("Location");
    if (!location) return CURLE_OK;  // next stays empty: the redirect is the answer
    if (made == hops) {
      error = "More than " + std::to_string(hops) + " redirects";
      return CURLE_TOO_MANY_REDIRECTS;
    }
    detail::Hop hop = detail::Resolve(from, *location);
    if (hop.code == CURLE_OK) {
      next = std::move(hop.url);
    } else if (hop.why != nullptr) {
      error = hop.why;
    }
    return hop.code;
  } catch (...) {
    error.clear();
    return CURLE_OUT_OF_MEMORY;
  }
}

// A fresh easy handle for every get, and for every redirect it follows:
// nothing of the last get's settings can be left on it (curl_easy_reset,
// which returns nothing, can fail halfway for want of memory). What reuse
// keeps lives in the multi handle and the share. A get the transfer says to
// retry is made once more, on a new connection, with the sinks fresh. Once
// a hop has left the first URL's origin, the header lines stay behind for
// the rest of the get.
std::string Curl::get(const std::string& url) {
  if (detail::Transfer::IsQueued(*this)) {
    detail::Transfer::Refuse(*this, CURLE_BAD_FUNCTION_ARGUMENT,
                             "the client has a get queued in a batch: this one was not sent");
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  const auto spent = [&start] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
  };
  try {
    requested = url;
  } catch (...) {
    detail::Transfer::Refuse(*this, CURLE_OUT_OF_MEMORY, nullptr);
    requested.clear();
    return body;
  }
  std::size_t made = 0;  // redirects followed
  bool bare = false;
  for (bool again = false;;) {
    const std::string& at = made == 0 ? url : requested;
    detail::Transfer transfer(*this);
    if (again) {
      transfer.again(spent());
    }
    if (made > 0) transfer.hop(spent(), bare);
    if (hops > 0) transfer.follows();
    const detail::EasyPtr easy(curl_easy_init());
    CURLcode code = transfer.prepare(easy.get(), at);
    if (code == CURLE_OK) {
      if (kept != nullptr) {
        code = detail::Perform(*kept, easy.get(), transfer);
      } else if (transfer.watched()) {
        code = detail::PerformWatched(easy.get(), transfer);
      } else {
        code = curl_easy_perform(easy.get());
      }
    }
    transfer.finish(easy.get(), code);
    if (const std::exception_ptr thrown = transfer.thrown()) std::rethrow_exception(thrown);
    if (!again && transfer.retry()) {
      again = true;
      continue;
    }
    again = false;
    if (!detail::Transfer::Redirected(*this, made)) return body;
    bare = bare || !detail::SameOrigin(url, requested);
    ++made;
  }
}

}  // namespace orvex
