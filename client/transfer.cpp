#include "transfer.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <string_view>

#include "redirect.hpp"
#include "reuse.hpp"
#include "trust.hpp"

namespace orvex::detail {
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

std::size_t CappedWriteCallback(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  return static_cast<CappedBody*>(user)->take(data, size * count);
}

std::size_t SinkWriteCallback(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  return static_cast<SinkBody*>(user)->take(data, size * count);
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
// else libcurl's defaults stay. Judged again when the store changes.
const char* SystemBundle(CURL* easy) noexcept {
  return trust::Bundle(easy);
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

// long is 32 bits on some targets; a limit past its range means "very long".
long Milliseconds(std::int64_t ms) noexcept {
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

// Whether a transfer that ended with `code` failed on a connection an
// earlier get left open before any byte of the response came: the server
// never answered, and by HTTP/2's GOAWAY or a closed keep-alive connection,
// never processed it. A time limit, a refusal or a failure of our own is
// no such thing.
bool Unheard(CURL* easy, CURLcode code) noexcept {
  switch (code) {
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      break;
    default:
      return false;
  }
  long made = 1;
  long head = 1;
  curl_off_t body = 1;
  return curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &made) == CURLE_OK && made == 0 &&
         curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &head) == CURLE_OK && head == 0 &&
         curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &body) == CURLE_OK && body == 0;
}

}  // namespace

Transfer::Transfer(Curl& client) noexcept
    : client_(&client),
      capped_(client.body, client.bodycap),
      piped_(client.bodysink, client.bodycap),
      head_(client.headers) {}

std::int64_t Transfer::timelimit() const noexcept {
  return client_->timeoutms;
}

bool Transfer::watched() const noexcept {
  return client_->stallms > 0;
}

// libcurl counts the head's bytes and the body's as they come (the body's
// before any decoding): a change in either is a byte heard.
void Transfer::look(Clock::time_point now) noexcept {
  if (!watched() || !requested_ || easy_ == nullptr) return;
  long head = 0;
  curl_off_t body = 0;
  curl_easy_getinfo(easy_, CURLINFO_HEADER_SIZE, &head);
  curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &body);
  const curl_off_t heard = head + body;
  if (heard_ == Clock::time_point{} || heard != seen_) {
    heard_ = now;
    seen_ = heard;
  }
}

int Transfer::wait(Clock::time_point now, int cap_ms) const noexcept {
  if (!watched() || heard_ == Clock::time_point{}) return cap_ms;
  const auto due = heard_ + std::chrono::milliseconds(client_->stallms);
  if (due <= now) return 0;
  // Rounded up: a poll that wakes just before the deadline would spin.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  return left < cap_ms ? static_cast<int>(left) : cap_ms;
}

bool Transfer::stalled(Clock::time_point now) noexcept {
  if (!watched() || heard_ == Clock::time_point{}) return false;
  if (now - heard_ < std::chrono::milliseconds(client_->stallms)) return false;
  stalled_ = true;
  std::snprintf(stall_text_.data(), stall_text_.size(), "No byte of the response came for %lld ms",
                static_cast<long long>(client_->stallms));
  return true;
}

Pool* Transfer::pool() const noexcept {
  return batched_ ? batch_pool_ : client_->kept.get();
}

void Transfer::done(CURL* easy) noexcept {
  Pool* const p = pool();
  if (p == nullptr) return;
  Note(p->notes, easy);  // first: the note is found by its ends while the get counts on it
  p->notes.release(easy, use_);
  use_ = {};
}

// An exception must not unwind through libcurl: a field that cannot be
// stored refuses the line, and libcurl ends the transfer with a write error.
// So does a head past the cap: a libcurl without a cap of its own would
// have the fields take any amount of memory.
std::size_t Transfer::Header(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  auto& t = *static_cast<Transfer*>(self);
  t.head_bytes_ += bytes;
  if (t.head_bytes_ > kMaxHeadBytes) {
    t.head_over_ = true;
    return 0;
  }
  try {
    const bool ended = HeadReader::Ends(line) && t.final();
    t.head_.line(line, ended);
    if (ended && t.follows_) {
      long status = 0;
      curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &status);
      if (Followed(status)) t.piped_.mute();
    }
  } catch (...) {
    return 0;
  }
  return bytes;
}

// A 1xx for an interim head; still 0 for a proxy's answer to CONNECT, which
// libcurl never counts as the response.
bool Transfer::final() const noexcept {
  long code = 0;
  return curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code >= 200;
}

// Called once the connection is made or handed over from the cache, before
// anything is sent. A kept connection with bytes waiting stops the get here:
// libcurl closes it (a transfer stopped early leaves none open), and the get
// is made again on a new one.
#if LIBCURL_VERSION_NUM >= 0x075000
int Transfer::Prereq(void* self, char* primary_ip, char* local_ip, int primary_port,
                     int local_port) noexcept {
  auto& t = *static_cast<Transfer*>(self);
  const Ends ends{local_ip, local_port, primary_ip, primary_port};
  Pool* const p = t.pool();
  if (p != nullptr && Unasked(p->notes, t.easy_, ends)) {
    t.stale_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  // A batch's other gets may be handed it before this one's end is noted.
  // libcurl's own second try of the request may be on another connection.
  if (t.batched_ && p != nullptr) {
    p->notes.release(t.easy_, t.use_);
    t.use_ = p->notes.use(t.easy_, ends);
  }
  if (t.hook_ != nullptr) t.hook_(t.hooked_);
  t.requested_ = true;
  return CURL_PREREQFUNC_OK;
}
#endif

// The outcome of the client's last get, gone before the next.
void Transfer::clear() noexcept {
  Curl& c = *client_;
  c.body.clear();
  c.status = 0;
  c.error.clear();
  c.headers.clear();
}

void Transfer::Refuse(Curl& client, CURLcode code, const char* why) noexcept {
  Transfer(client).clear();
  client.result = code;
  if (why == nullptr) return;
  try {
    client.error = why;
  } catch (...) {
    // lasterror() falls back to libcurl's text for the code
  }
}

CURLcode Transfer::prepare(CURL* easy, const std::string& url) noexcept {
  Curl& c = *client_;
  clear();
  if (easy == nullptr) return prepared_ = CURLE_FAILED_INIT;
  // libcurl reads the URL as a C string: past a NUL it would fetch a
  // different, shorter URL than the caller gave.
  if (url.find('\0') != std::string::npos) return prepared_ = CURLE_URL_MALFORMAT;
  easy_ = easy;

  // A setting libcurl refuses would be missing from the request, or worse,
  // the scheme restriction: the first refusal ends the get, before anything
  // is sent, with its code.
  Options options(easy);
  options.set(CURLOPT_URL, url.c_str());
  if (c.headerlist != nullptr && !bare_) options.set(CURLOPT_HTTPHEADER, c.headerlist.get());
  if (!c.agent.empty()) options.set(CURLOPT_USERAGENT, c.agent.c_str());
  if (c.timeoutms > 0) {
    // A second try or a later hop has what is left of the limit, at least 1 ms.
    const std::int64_t left = std::max<std::int64_t>(1, c.timeoutms - spent_ms_);
    options.set(CURLOPT_TIMEOUT_MS, Milliseconds(left));
  }
  if (c.connectms > 0) options.set(CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(c.connectms));
  // libcurl-thread(3): in a program with threads, no handle may touch
  // signals (each transfer would save and put back SIGPIPE's disposition,
  // over what another thread set meanwhile). libcurl sends with
  // MSG_NOSIGNAL, so a peer gone mid-request fails the get and raises none.
  options.set(CURLOPT_NOSIGNAL, 1L);
  if (c.bodysink != nullptr) {
    options.set(CURLOPT_WRITEFUNCTION, &SinkWriteCallback);
    options.set(CURLOPT_WRITEDATA, &piped_);
  } else if (c.bodycap == 0) {
    options.set(CURLOPT_WRITEFUNCTION, &WriteCallback);
    options.set(CURLOPT_WRITEDATA, &c.body);
  } else {
    options.set(CURLOPT_WRITEFUNCTION, &CappedWriteCallback);
    options.set(CURLOPT_WRITEDATA, &capped_);
  }
  // "": every encoding this libcurl decodes.
  if (c.decoding) options.set(CURLOPT_ACCEPT_ENCODING, "");
  // libcurl holds MAXFILESIZE against the Content-Length, which counts the
  // encoded bytes: with decoding, the cap alone counts what is handed over.
  if (c.bodycap != 0 && !c.decoding) {
    // Ends a transfer whose Content-Length says it will not fit before any body.
    constexpr auto kLargest = static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max());
    options.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min(c.bodycap, kLargest)));
  }
#if LIBCURL_VERSION_NUM >= 0x075000
  // Before the request: a kept connection's check, and a batch's hook.
  options.set(CURLOPT_PREREQFUNCTION, &Prereq);
  options.set(CURLOPT_PREREQDATA, this);
#endif
  // Where sessions are kept for later connections (the client's share, or
  // a batch's), they are guarded against libcurl's double free.
  Pool* keeper = nullptr;
  if (batched_) {
    keeper = batch_pool_;
    options.set(CURLOPT_SSL_SESSIONID_CACHE, 1L);  // into the batch's share
  } else if (c.reusing) {
    // Every get of the object finds its connections, sessions and names there.
    options.take(Keep(c.kept));
    keeper = c.kept.get();
    if (options.failed() == CURLE_OK) options.set(CURLOPT_SHARE, c.kept->share.get());
  }
  if (keeper != nullptr && options.failed() == CURLE_OK) {
    curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
        tls->backend == CURLSSLBACKEND_OPENSSL) {
      if (GuardsSessions()) {
        options.set(CURLOPT_SSL_CTX_FUNCTION, &GuardSessions);
        if (options.failed() == CURLE_OK) options.set(CURLOPT_SSL_CTX_DATA, keeper);
      } else {
        // No guard: no sessions kept, rather than a cache that can fail so.
        options.set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
      }
    }
  } else {
    // Without the share no later connection could resume the TLS session.
    // Kept off, it also keeps these gets out of libcurl 7.88's path that
    // frees a block twice when an allocation fails while it stores the
    // session (OpenSSL flavour).
    options.set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  // The first try found its kept connection stale.
  if (again_) options.set(CURLOPT_FRESH_CONNECT, 1L);
  // The notes follow libcurl's closes of the connections they know (the
  // pool is made by now, with the first get that reuses).
  if (Pool* const p = pool()) {
    options.set(CURLOPT_CLOSESOCKETFUNCTION, &ClosedSocket);
    options.set(CURLOPT_CLOSESOCKETDATA, p);
  }
#if LIBCURL_VERSION_NUM >= 0x075700
  // Without it, a lookup that outlives the limit still holds curl_easy_cleanup
  // until the resolver thread gives up (10 s and more with an unanswering DNS
  // server). With it, libcurl leaves that thread to end and free itself.
  options.set(CURLOPT_QUICK_EXIT, 1L);
#endif
  if (options.failed() == CURLE_OK) options.take(AllowOnlyHttp(easy));
  options.set(CURLOPT_HEADERFUNCTION, &Header);
  options.set(CURLOPT_HEADERDATA, this);
  options.set(CURLOPT_ERRORBUFFER, message_.data());
  if (const char* bundle = SystemBundle(easy)) {
    options.set(CURLOPT_CAINFO, bundle);
    options.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    bundled_ = true;
  }
  return prepared_ = options.failed();
}

void Transfer::finish(CURL* easy, CURLcode code, const char* why) noexcept {
  Curl& c = *client_;
  c.result = code;
  if (why == nullptr && code == CURLE_OPERATION_TIMEDOUT && stalled_) why = stall_text_.data();
  // libcurl's load of the bundle refused a certificate in it, before a byte
  // was sent: the process keeps libcurl's defaults until the store changes,
  // and the get is made once more with them.
  if (bundled_ && code == CURLE_SSL_CACERT_BADFILE) {
    trust::Refused();
    refused_ = true;
  }
  if (easy == nullptr) return;
  // The handle may outlive this object.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (prepared_ != CURLE_OK) return;
  // Left at 0 by libcurl when no response arrived.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &c.status);
  unheard_ = Unheard(easy, code);
  if (c.result == CURLE_WRITE_ERROR && (capped_.over() || piped_.over())) {
    c.result = CURLE_FILESIZE_EXCEEDED;
  } else if (c.result != CURLE_OK) {
    if (c.result == CURLE_WRITE_ERROR && head_over_) {
      // libcurl's own cap (from 8.3, and Debian's 7.88) fails so.
      c.result = CURLE_RECV_ERROR;
      why = "The response's header lines passed 300 KiB";
    }
    if (why == nullptr && c.result == CURLE_WRITE_ERROR) {
      if (piped_.stopped()) why = "the sink stopped the transfer";
      if (piped_.thrown()) why = "the sink threw an exception, which ended the transfer";
    }
    try {
      c.error = why != nullptr ? why : message_.data();
    } catch (...) {
      // lasterror() falls back to libcurl's text for the code
    }
  }
  head_.finish(c.result == CURLE_OK && final());
  if (!head_.whole() || c.status == 0) c.headers.clear();
  // A TLS session that could not be stored, for want of memory, can leave
  // libcurl's session cache (GnuTLS flavour: then the get fails so) one
  // store away from freeing a block twice: start afresh.
  if (c.kept != nullptr && (c.result == CURLE_OUT_OF_MEMORY || c.kept->session_lost)) {
    // libcurl cleans up no share that a handle still uses.
    curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
    c.kept.reset();
  }
}

}  // namespace orvex::detail
