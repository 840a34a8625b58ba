#include <orvex/curl.hpp>

#include <climits>
#include <cstddef>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace orvex {
namespace {

// libcurl hands over the body in pieces; appending them as they come keeps
// every byte, NUL included. An exception must not unwind through libcurl's C
// frames, so a body that cannot grow makes us refuse the piece: libcurl then
// ends the transfer with CURLE_WRITE_ERROR and what arrived so far stays.
std::size_t WriteCallback(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  const std::size_t bytes = size * count;
  try {
    static_cast<std::string*>(user)->append(data, bytes);
  } catch (...) {
    return 0;
  }
  return bytes;
}

struct EasyCleanup {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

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

// URLs may come from outside: never let one reach file:, ftp:, dict: ... A
// libcurl older than the headers we were built with does not know the text
// form; the bit mask then does the same, and when neither takes, nothing may
// be fetched.
CURLcode AllowOnlyHttp(CURL* easy) noexcept {
#if LIBCURL_VERSION_NUM >= 0x075500
  const CURLcode code = curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (code != CURLE_UNKNOWN_OPTION) return code;
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the fallback is the deprecated form
  return curl_easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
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

Curl::~Curl() = default;

// A member copy that throws unwinds the members built before it: the list,
// owned by its unique_ptr, goes with them.
Curl::Curl(const Curl& other)
    : result(other.result),
      body(other.body),
      headerlist(CopyList(other.headerlist.get())),
      agent(other.agent),
      timeoutms(other.timeoutms),
      status(other.status) {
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

void Curl::swap(Curl& other) noexcept {
  using std::swap;
  swap(handle, other.handle);
  swap(result, other.result);
  swap(body, other.body);
  swap(headerlist, other.headerlist);
  swap(agent, other.agent);
  swap(timeoutms, other.timeoutms);
  swap(status, other.status);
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

std::string Curl::get(const std::string& url) {
  const EasyHandle easy(curl_easy_init());
  handle = easy.get();
  body.clear();
  status = 0;
  if (handle == nullptr) {
    result = CURLE_FAILED_INIT;
    return body;
  }
  // libcurl reads the URL as a C string: past a NUL it would fetch a
  // different, shorter URL than the caller gave.
  if (url.find('\0') != std::string::npos) {
    result = CURLE_URL_MALFORMAT;
    handle = nullptr;
    return body;
  }

  // A setting libcurl refuses would be missing from the request, or worse,
  // the scheme restriction: the first refusal ends the get, before anything
  // is sent, with its code.
  CURLcode refused = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (refused == CURLE_OK) refused = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  if (headerlist != nullptr) set(CURLOPT_HTTPHEADER, headerlist.get());
  if (!agent.empty()) set(CURLOPT_USERAGENT, agent.c_str());
  if (timeoutms > 0) {
    // long is 32 bits on some targets; a limit past its range means "very long".
    const long limit = timeoutms > LONG_MAX ? LONG_MAX : static_cast<long>(timeoutms);
    set(CURLOPT_TIMEOUT_MS, limit);
  }
  set(CURLOPT_WRITEFUNCTION, &WriteCallback);
  set(CURLOPT_WRITEDATA, &body);
  // The handle lives for one get, so its TLS session cache could never serve
  // a later connection. Kept off, it also keeps us out of libcurl 7.88's
  // path that frees a block twice when an allocation fails while it stores
  // the session (OpenSSL flavour).
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // Without it, a lookup that outlives the limit still holds curl_easy_cleanup
  // until the resolver thread gives up (10 s and more with an unanswering DNS
  // server). With it, libcurl leaves that thread to end and free itself.
#if LIBCURL_VERSION_NUM >= 0x075700
  set(CURLOPT_QUICK_EXIT, 1L);
#endif
  if (refused == CURLE_OK) refused = AllowOnlyHttp(handle);
  if (refused != CURLE_OK) {
    result = refused;
    handle = nullptr;
    return body;
  }

  result = curl_easy_perform(handle);
  // Left at 0 by libcurl when no response arrived.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  handle = nullptr;  // `easy` releases it on return
  return body;
}

}  // namespace orvex
