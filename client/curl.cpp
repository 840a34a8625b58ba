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
      status(other.status),
      reusing(other.reusing),
      bodycap(other.bodycap),
      error(other.error),
      headers(other.headers),
      bodysink(other.bodysink) {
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
  swap(status, other.status);
  swap(reusing, other.reusing);
  swap(bodycap, other.bodycap);
  swap(error, other.error);
  swap(headers, other.headers);
  swap(bodysink, other.bodysink);
}

Curl& Curl::header(const std::string& name, const std::string& value) {
  if (!IsToken(name) || !IsFieldText(value)) return *this;
  const std::string line = name + ": " + value;
  curl_slist* const grown = curl_slist_append(headerlist.get(), line.c_str());
  if (grown == nullptr) {
    // libcurl leaves the old list to us; keeping it would send a list
    // missing the line the caller asked for.
    clearheader();
  } else {
    // `grown` heads the same list (or a new one when there was none): take
    // it over without freeing what it holds.
    static_cast<void>(headerlist.release());
    headerlist.reset(grown);
  }
  return *this;
}

Curl& Curl::header(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) header(name, value);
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

void Curl::timeout(std::int64_t milliseconds) noexcept {
  timeoutms = milliseconds;
}

Curl& Curl::reuse(bool on) noexcept {
  reusing = on;
  if (!on) kept.reset();
  return *this;
}

Curl& Curl::sink(std::function<bool(std::string_view)> piece) noexcept {
  bodysink.swap(piece);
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

// A fresh easy handle for every get: nothing of the last get's settings can
// be left on it (curl_easy_reset, which returns nothing, can fail halfway
// for want of memory). What reuse keeps lives in the multi handle and the
// share. A get the transfer says to retry is made once more, on a new
// connection, with the sinks fresh.
std::string Curl::get(const std::string& url) {
  if (detail::Transfer::IsQueued(*this)) {
    detail::Transfer::Refuse(*this, CURLE_BAD_FUNCTION_ARGUMENT,
                             "the client has a get queued in a batch: this one was not sent");
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  for (bool again = false;; again = true) {
    detail::Transfer transfer(*this);
    if (again) {
      transfer.again(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count());
    }
    const detail::EasyPtr easy(curl_easy_init());
    CURLcode code = transfer.prepare(easy.get(), url);
    if (code == CURLE_OK) {
      code = kept != nullptr ? detail::Perform(*kept, easy.get(), transfer) : curl_easy_perform(easy.get());
    }
    transfer.finish(easy.get(), code);
    if (const std::exception_ptr thrown = transfer.thrown()) std::rethrow_exception(thrown);
    if (!transfer.retry()) return body;
  }
}

}  // namespace orvex
