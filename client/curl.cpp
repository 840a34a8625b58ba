#include <orvex/curl.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "trust.hpp"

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

// With a cap, the body takes what fits and refuses the rest: the short
// count makes libcurl stop the transfer at once, and over() tells that write
// error from one of memory.
class CappedBody {
 public:
  CappedBody(std::string& body, std::size_t cap) noexcept : body_(&body), cap_(cap) {}
  std::size_t take(const char* data, std::size_t bytes) noexcept {
    const std::size_t taken = std::min(bytes, cap_ - body_->size());
    try {
      body_->append(data, taken);
    } catch (...) {
      return 0;
    }
    if (taken < bytes) over_ = true;
    return taken;
  }
  [[nodiscard]] bool over() const noexcept { return over_; }

 private:
  std::string* body_;
  std::size_t cap_;
  bool over_ = false;
};

std::size_t CappedWriteCallback(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  return static_cast<CappedBody*>(user)->take(data, size * count);
}

std::string_view TrimBlanks(std::string_view text) noexcept {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Response heads as libcurl hands them over, one line at a time: a status
// line starts a response (a 1xx, a proxy's answer to CONNECT, or the final
// one) and a blank line ends its head. What is kept is the last head that
// ended, unless it was a 1xx; lines after it (trailers) are not its fields.
class HeaderSink {
 public:
  explicit HeaderSink(std::vector<std::pair<std::string, std::string>>& fields) noexcept : fields_(&fields) {}
  // Throws std::bad_alloc when a field cannot be stored.
  void line(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.substr(0, 5) == "HTTP/") {
      const auto space = text.find(' ');
      fields_->clear();
      open_ = true;
      informational_ = space != std::string_view::npos && text.substr(space + 1, 1) == "1";
      whole_ = false;
    } else if (!open_) {
      // a trailer: not a field of the head
    } else if (text.empty()) {
      open_ = false;
      whole_ = !informational_;
    } else if (text.front() == ' ' || text.front() == '\t') {
      // An obsolete folded line continues the value before it, joined by a space.
      const std::string_view more = TrimBlanks(text);
      if (!fields_->empty() && !more.empty()) {
        std::string& value = fields_->back().second;
        if (!value.empty()) value += ' ';
        value += more;
      }
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
      fields_->emplace_back(text.substr(0, colon), TrimBlanks(text.substr(colon + 1)));
    }
  }
  // After the transfer: a head that the connection's end cut short counts
  // when libcurl took the response as complete.
  void finish(bool accepted) noexcept {
    if (open_ && accepted && !informational_) whole_ = true;
  }
  // A final response's head arrived and ended.
  [[nodiscard]] bool whole() const noexcept { return whole_; }

 private:
  std::vector<std::pair<std::string, std::string>>* fields_;
  bool open_ = false;
  bool informational_ = false;
  bool whole_ = false;
};

// An exception must not unwind through libcurl: a field that cannot be
// stored refuses the line, and libcurl ends the transfer with a write error.
std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  const std::size_t bytes = size * count;
  try {
    static_cast<HeaderSink*>(user)->line(std::string_view(data, bytes));
  } catch (...) {
    return 0;
  }
  return bytes;
}

bool SameAsciiCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// Sets options one after another and keeps the code of the first that
// fails; the ones after it are not set, and the get ends before any
// transfer.
class Options {
 public:
  explicit Options(CURL* easy) noexcept : easy_(easy) {}
  template <class Value>
  void set(CURLoption option, Value value) noexcept {
    if (failed_ == CURLE_OK) failed_ = curl_easy_setopt(easy_, option, value);
  }
  // Records `code` as if it were an option's answer.
  void take(CURLcode code) noexcept {
    if (failed_ == CURLE_OK) failed_ = code;
  }
  [[nodiscard]] CURLcode failed() const noexcept { return failed_; }

 private:
  CURL* easy_;
  CURLcode failed_ = CURLE_OK;
};

// Debian's GnuTLS libcurl names no CA file, only the directory
// /etc/ssl/certs, and GnuTLS then reads every file in it: each certificate
// through its two links and once more inside the bundle there, three times
// the work on every fresh handle. Where the bundle gives GnuTLS the same
// trust as the directory (trust.hpp says when), it is read alone; anywhere
// else libcurl's defaults stay. Worked out once, on the first get.
const char* SystemBundle(CURL* easy) noexcept {
  static const std::string bundle = trust::Bundle(easy);
  return bundle.empty() ? nullptr : bundle.c_str();
}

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
      status(other.status),
      reusing(other.reusing),
      bodycap(other.bodycap),
      error(other.error),
      headers(other.headers) {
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
  swap(reusing, other.reusing);
  swap(bodycap, other.bodycap);
  swap(error, other.error);
  swap(headers, other.headers);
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
  if (!on) handle.reset();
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
  for (const auto& [field, value] : headers) {
    if (SameAsciiCase(field, name)) return value;
  }
  return std::nullopt;
}

std::string Curl::get(const std::string& url) {
  // A kept handle keeps its connections and caches through the reset, which
  // gives it a fresh handle's settings.
  if (reusing && handle != nullptr) {
    curl_easy_reset(handle.get());
  } else {
    handle.reset(curl_easy_init());
  }
  // Unless reuse is on, the handle lives only as long as this call.
  struct Release {
    Curl* self;
    Release(const Release&) = delete;
    Release(Release&&) = delete;
    Release& operator=(const Release&) = delete;
    Release& operator=(Release&&) = delete;
    ~Release() {
      if (!self->reusing) self->handle.reset();
    }
  } const release{this};
  CURL* const easy = handle.get();
  body.clear();
  status = 0;
  error.clear();
  headers.clear();
  if (easy == nullptr) {
    result = CURLE_FAILED_INIT;
    return body;
  }
  // libcurl reads the URL as a C string: past a NUL it would fetch a
  // different, shorter URL than the caller gave.
  if (url.find('\0') != std::string::npos) {
    result = CURLE_URL_MALFORMAT;
    return body;
  }

  // A setting libcurl refuses would be missing from the request, or worse,
  // the scheme restriction: the first refusal ends the get, before anything
  // is sent, with its code.
  Options options(easy);
  options.set(CURLOPT_URL, url.c_str());
  if (headerlist != nullptr) options.set(CURLOPT_HTTPHEADER, headerlist.get());
  if (!agent.empty()) options.set(CURLOPT_USERAGENT, agent.c_str());
  if (timeoutms > 0) {
    // long is 32 bits on some targets; a limit past its range means "very long".
    const long limit = timeoutms > LONG_MAX ? LONG_MAX : static_cast<long>(timeoutms);
    options.set(CURLOPT_TIMEOUT_MS, limit);
  }
  CappedBody capped(body, bodycap);
  if (bodycap == 0) {
    options.set(CURLOPT_WRITEFUNCTION, &WriteCallback);
    options.set(CURLOPT_WRITEDATA, &body);
  } else {
    options.set(CURLOPT_WRITEFUNCTION, &CappedWriteCallback);
    options.set(CURLOPT_WRITEDATA, &capped);
    // Ends a transfer whose Content-Length says it will not fit before any body.
    constexpr auto kLargest = static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max());
    options.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min(bodycap, kLargest)));
  }
  // A handle that lives for one get could never use its TLS session cache
  // for a later connection. Kept off, it also keeps such gets out of libcurl
  // 7.88's path that frees a block twice when an allocation fails while it
  // stores the session (OpenSSL flavour). A kept handle does use it, to
  // resume TLS when it must connect again.
  if (!reusing) options.set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Without it, a lookup that outlives the limit still holds curl_easy_cleanup
  // until the resolver thread gives up (10 s and more with an unanswering DNS
  // server). With it, libcurl leaves that thread to end and free itself.
  options.set(CURLOPT_QUICK_EXIT, 1L);
#endif
  if (options.failed() == CURLE_OK) options.take(AllowOnlyHttp(easy));
  HeaderSink sink(headers);
  options.set(CURLOPT_HEADERFUNCTION, &HeaderCallback);
  options.set(CURLOPT_HEADERDATA, &sink);
  std::array<char, CURL_ERROR_SIZE> message{};
  options.set(CURLOPT_ERRORBUFFER, message.data());
  if (const char* bundle = SystemBundle(easy)) {
    options.set(CURLOPT_CAINFO, bundle);
    options.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (options.failed() != CURLE_OK) {
    result = options.failed();
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    return body;
  }

  result = curl_easy_perform(easy);
  // A kept handle must not point into this call's frame.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  // Left at 0 by libcurl when no response arrived.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (result == CURLE_WRITE_ERROR && capped.over()) {
    result = CURLE_FILESIZE_EXCEEDED;
  } else if (result != CURLE_OK) {
    try {
      error = message.data();
    } catch (...) {
      // lasterror() falls back to libcurl's text for the code
    }
  }
  sink.finish(result == CURLE_OK);
  if (!sink.whole() || status == 0) headers.clear();
  return body;
}

}  // namespace orvex
