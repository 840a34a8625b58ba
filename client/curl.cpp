#include <orvex/curl.hpp>

#include "transfer.hpp"

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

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

// With a sink, each piece goes to it, cut to what the cap leaves. Whatever
// it throws is kept for the caller: unwinding through libcurl's C frames
// would leave the handle half way through a transfer.
class SinkBody {
 public:
  explicit SinkBody(const std::function<bool(std::string_view)>& sink, std::size_t cap) noexcept
      : sink_(&sink), cap_(cap) {}
  std::size_t take(const char* data, std::size_t bytes) noexcept {
    std::size_t taken = bytes;
    if (cap_ != 0) taken = std::min(bytes, cap_ - handed_);
    try {
      if (taken > 0 && !(*sink_)(std::string_view(data, taken))) {
        stopped_ = true;
        return 0;
      }
    } catch (...) {
      thrown_ = std::current_exception();
      return 0;
    }
    handed_ += taken;
    if (taken < bytes) over_ = true;
    return taken;
  }
  [[nodiscard]] bool over() const noexcept { return over_; }
  [[nodiscard]] bool stopped() const noexcept { return stopped_; }
  [[nodiscard]] std::exception_ptr thrown() const noexcept { return thrown_; }

 private:
  const std::function<bool(std::string_view)>* sink_;
  std::size_t cap_;  // 0: none
  std::size_t handed_ = 0;
  bool over_ = false;
  bool stopped_ = false;
  std::exception_ptr thrown_;
};

std::size_t SinkWriteCallback(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  return static_cast<SinkBody*>(user)->take(data, size * count);
}

// A bare CR counts as a blank: it is read as the SP it stands for.
std::string_view TrimBlanks(std::string_view text) noexcept {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// RFC 9112: a recipient replaces each bare CR with SP (or rejects the message).
void BareCrToSpace(std::string& text, std::size_t from = 0) noexcept {
  std::replace(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), '\r', ' ');
}

// Response heads as libcurl hands them over, one line at a time (a 1xx, a
// proxy's answer to CONNECT, the final response). A head begins with the
// first line libcurl hands over for a response, its status line whatever
// its text, and ends at a line that starts with CR or LF, where libcurl
// ends it. Whether a head was the final one is libcurl's word, its response
// code as it read that head's status line: a 1xx for an interim head, and
// still 0 for a proxy's answer, which it never counts as the response. What
// follows the final head (trailers) is not its fields.
class HeaderSink {
 public:
  explicit HeaderSink(std::vector<std::pair<std::string, std::string>>& fields) noexcept : fields_(&fields) {}
  // The handle whose response code tells a final head from the others.
  void attach(CURL* easy) noexcept { easy_ = easy; }
  // Throws std::bad_alloc when a field cannot be stored.
  void line(std::string_view text) {
    if (whole_) return;  // a trailer
    if (!text.empty() && (text.front() == '\r' || text.front() == '\n')) {
      if (!open_) fields_->clear();
      open_ = false;
      whole_ = Final();
      return;
    }
    if (!open_) {
      // The status line: the fields of any head before were not the response's.
      fields_->clear();
      open_ = true;
      return;
    }
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) return;
    if (text.front() == ' ' || text.front() == '\t') {
      // An obsolete folded line continues the value before it, joined by a space.
      const std::string_view more = TrimBlanks(text);
      if (!fields_->empty() && !more.empty()) {
        std::string& value = fields_->back().second;
        if (!value.empty()) value += ' ';
        const std::size_t from = value.size();
        value += more;
        BareCrToSpace(value, from);
      }
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
      auto& field = fields_->emplace_back(text.substr(0, colon), TrimBlanks(text.substr(colon + 1)));
      BareCrToSpace(field.first);
      BareCrToSpace(field.second);
    }
  }
  // After the transfer: a head that the connection's end cut short counts
  // when libcurl took the response as complete.
  void finish(bool accepted) noexcept {
    if (open_ && accepted && Final()) whole_ = true;
  }
  // A final response's head arrived and ended.
  [[nodiscard]] bool whole() const noexcept { return whole_; }

 private:
  [[nodiscard]] bool Final() const noexcept {
    long code = 0;
    return curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code >= 200;
  }

  std::vector<std::pair<std::string, std::string>>* fields_;
  CURL* easy_ = nullptr;
  bool open_ = false;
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
// else libcurl's defaults stay. Judged again when the store changes.
const char* SystemBundle(CURL* easy) noexcept {
  return trust::Bundle(easy);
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

struct EasyCleanup {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};

// libcurl's code for a share that could not be set up.
CURLcode FromShare(CURLSHcode code) noexcept {
  switch (code) {
    case CURLSHE_OK:
      return CURLE_OK;
    case CURLSHE_NOMEM:
      return CURLE_OUT_OF_MEMORY;
    case CURLSHE_NOT_BUILT_IN:
      return CURLE_NOT_BUILT_IN;
    case CURLSHE_BAD_OPTION:
      return CURLE_UNKNOWN_OPTION;
    default:
      return CURLE_FAILED_INIT;
  }
}

struct ShareCleanup {
  void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};

struct MultiCleanup {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// A function of the TLS library libcurl runs on, found where libcurl has
// already loaded it (no link-time tie to either flavour's library); null
// when it is not there.
template <class Function>
Function Tls(const char* name) noexcept {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): how dlsym hands out a function
  return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

// OpenSSL's, for the session hook below.
using NewSession = int (*)(void* ssl, void* session);
struct OpenSsl {
  NewSession (*get_new_cb)(void* ctx) = Tls<NewSession (*)(void*)>("SSL_CTX_sess_get_new_cb");
  void (*set_new_cb)(void* ctx,
                     NewSession callback) = Tls<void (*)(void*, NewSession)>("SSL_CTX_sess_set_new_cb");
  void* (*ctx_of)(const void* ssl) = Tls<void* (*)(const void*)>("SSL_get_SSL_CTX");
  int (*set_data)(void* ctx, int index, void* data) = Tls<int (*)(void*, int, void*)>("SSL_CTX_set_ex_data");
  void* (*get_data)(const void* ctx, int index) = Tls<void* (*)(const void*, int)>("SSL_CTX_get_ex_data");
  [[nodiscard]] bool whole() const noexcept {
    return get_new_cb != nullptr && set_new_cb != nullptr && ctx_of != nullptr && set_data != nullptr &&
           get_data != nullptr;
  }
};

const OpenSsl& OpenSslFunctions() noexcept {
  static const OpenSsl functions;
  return functions;
}

// libcurl's own new-session callback, the same for every context.
std::atomic<NewSession>& LibcurlNewSession() noexcept {
  static std::atomic<NewSession> callback{nullptr};
  return callback;
}

}  // namespace

namespace detail {

// What reuse keeps from one get to the next.
struct Kept {
  Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  Kept(Kept&&) = delete;
  Kept& operator=(Kept&&) = delete;
  ~Kept() {
    // Closes the connections while the rest is still here.
    multi.reset();
    share.reset();
  }

  // libcurl 7.88 frees a block twice when, having failed to store a TLS
  // session for want of memory, it stores the next one: the name it freed
  // stays in the cache's slot. Once a store has failed, no other is made,
  // and the get that saw it drops all that is kept.
  std::atomic<bool> session_lost{false};
  // Runs each get's easy handle as curl_easy_perform would, without making
  // and ending a multi handle every time (a third of a reused get's work),
  // and holds the open connections in its cache. Not the share: libcurl
  // hands the settings of each easy handle it runs (CURLOPT_NOSIGNAL among
  // them) to the handle that closes the connections of the cache in use,
  // and the multi handle's own would be left with the defaults, touching
  // SIGPIPE's disposition when the multi handle ends.
  std::unique_ptr<CURLM, MultiCleanup> multi;
  // The TLS sessions and the DNS cache.
  std::unique_ptr<CURLSH, ShareCleanup> share;

  // A connection a get left in the cache, as that get saw it: its ends, by
  // which a later get handed it knows it again, its socket, and the HTTP
  // version it spoke. libcurl keeps a handful (a batch, as many as its
  // largest perform used); the oldest note gives way.
  struct Connection {
    std::array<char, 64> local_ip{};
    std::array<char, 64> primary_ip{};
    long local_port = -1;
    long primary_port = -1;
    curl_socket_t socket = CURL_SOCKET_BAD;
    long version = 0;  // CURL_HTTP_VERSION_*
    // A batch's: the get running on it, whose end is not noted yet.
    CURL* user = nullptr;
  };
  std::vector<Connection> connections = std::vector<Connection>(8);
  std::size_t oldest = 0;

  // The note on the connection with these ends, or null.
  Connection* find(const char* local_ip, long local_port, const char* primary_ip, long primary_port) noexcept;
  Connection& at(const char* local_ip, long local_port, const char* primary_ip, long primary_port) noexcept;
  // Notes the connection `easy` used last, when it is still kept; forgets
  // that `easy` runs on any.
  void note(CURL* easy) noexcept;
  // Notes that `easy` runs on the connection with these ends.
  void use(CURL* easy, const char* local_ip, long local_port, const char* primary_ip,
           long primary_port) noexcept;
  // Room for notes on `n` connections; fewer when memory runs out.
  void widen(std::size_t n) noexcept;
};

void KeptFree::operator()(Kept* kept) const noexcept {
  std::default_delete<Kept>()(kept);
}

namespace {

bool SameText(const std::array<char, 64>& kept, const char* text) noexcept {
  return text != nullptr && std::strncmp(kept.data(), text, kept.size()) == 0;
}

// Copies `text` whole, or leaves `into` empty (matching nothing).
void CopyText(std::array<char, 64>& into, const char* text) noexcept {
  into.fill('\0');
  if (text != nullptr && std::strlen(text) < into.size()) std::strcpy(into.data(), text);
}

}  // namespace

Kept::Connection* Kept::find(const char* local_ip, long local_port, const char* primary_ip,
                             long primary_port) noexcept {
  for (Connection& c : connections) {
    if ((c.socket != CURL_SOCKET_BAD || c.user != nullptr) && c.local_port == local_port &&
        c.primary_port == primary_port && SameText(c.local_ip, local_ip) &&
        SameText(c.primary_ip, primary_ip)) {
      return &c;
    }
  }
  return nullptr;
}

void Kept::note(CURL* easy) noexcept {
  curl_socket_t socket = CURL_SOCKET_BAD;  // the last connection's, while libcurl keeps it
  char* local_ip = nullptr;
  char* primary_ip = nullptr;
  long local_port = -1;
  long primary_port = -1;
  long version = 0;
  for (Connection& c : connections) {
    if (c.user == easy) c.user = nullptr;
  }
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD ||
      curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &local_ip) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &primary_ip) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &primary_port) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) {
    return;
  }
  Connection& slot = at(local_ip, local_port, primary_ip, primary_port);
  slot.socket = socket;
  slot.version = version;
  slot.user = nullptr;
}

// The note on the connection with these ends: its own, or else the oldest
// one's, given these ends and nothing known of them yet.
Kept::Connection& Kept::at(const char* local_ip, long local_port, const char* primary_ip,
                           long primary_port) noexcept {
  Connection* const known = find(local_ip, local_port, primary_ip, primary_port);
  Connection& slot = known != nullptr ? *known : connections.at(oldest);
  if (known != nullptr) return slot;
  oldest = (oldest + 1) % connections.size();
  CopyText(slot.local_ip, local_ip);
  CopyText(slot.primary_ip, primary_ip);
  slot.local_port = local_port;
  slot.primary_port = primary_port;
  slot.socket = CURL_SOCKET_BAD;
  slot.version = 0;
  slot.user = nullptr;
  return slot;
}

void Kept::use(CURL* easy, const char* local_ip, long local_port, const char* primary_ip,
               long primary_port) noexcept {
  at(local_ip, local_port, primary_ip, primary_port).user = easy;
}

void Kept::widen(std::size_t n) noexcept {
  if (n <= connections.size()) return;
  try {
    const std::size_t had = connections.size();
    connections.resize(n);
    oldest = had;  // the empty ones are filled first
  } catch (...) {
    // an unknown connection is taken for stale: it costs a new one, never a get
  }
}

}  // namespace detail

namespace {

// OpenSSL hands each new session to libcurl through a callback of its TLS
// context, libcurl's cache's only way in: this stands in front of it.
int GuardedNewSession(void* ssl, void* session) noexcept {
  const OpenSsl& ossl = OpenSslFunctions();
  auto* const kept = static_cast<detail::Kept*>(ossl.get_data(ossl.ctx_of(ssl), 0));
  const NewSession store = LibcurlNewSession().load();
  if (kept == nullptr || store == nullptr || kept->session_lost) return 0;  // OpenSSL frees it
  const int stored = store(ssl, session);
  // Nothing stored: for want of memory, most likely; then never again.
  if (stored == 0) kept->session_lost = true;
  return stored;
}

// libcurl's context callback (OpenSSL flavour), after it has set its own
// new-session callback: ties the context to what the object keeps, whose
// multi handle holds the connection and so outlives the context.
CURLcode GuardSessions(CURL* /*easy*/, void* ctx, void* kept) noexcept {
  const OpenSsl& ossl = OpenSslFunctions();
  const NewSession own = ossl.get_new_cb(ctx);
  if (own == nullptr) return CURLE_OK;  // no session cache on this connection
  if (own != &GuardedNewSession) LibcurlNewSession() = own;
  if (ossl.set_data(ctx, 0, kept) != 1) return CURLE_OUT_OF_MEMORY;
  ossl.set_new_cb(ctx, &GuardedNewSession);
  return CURLE_OK;
}

}  // namespace

namespace detail {

// What one get's transfer points libcurl at, alive at one address from
// prepare() to finish(): the body (with its cap), the header sink and the
// error buffer. Made for the client's next get; used once.
class Transfer {
 public:
  explicit Transfer(Curl& client) noexcept
      : client_(&client),
        capped_(client.body, client.bodycap),
        piped_(client.bodysink, client.bodycap),
        sink_(client.headers) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  Transfer(Transfer&&) = delete;
  Transfer& operator=(Transfer&&) = delete;
  ~Transfer() = default;

  // The second try of a get whose first was stale, `spent_ms` into its
  // time limit.
  void again(std::int64_t spent_ms) noexcept {
    again_ = true;
    spent_ms_ = spent_ms;
  }
  CURLcode prepare(CURL* easy, const std::string& url) noexcept;
  // libcurl is done with the transfer, and `easy` still in its multi handle:
  // the last moment it tells which connection it kept.
  void done(CURL* easy) noexcept {
    if (Kept* const kept = notes()) kept->note(easy);
  }
  void finish(CURL* easy, CURLcode code, const char* why) noexcept;
  // The kept connection libcurl handed this transfer had bytes waiting that
  // no request of ours asked for, or GnuTLS refused the bundle named for
  // it: it was stopped before sending anything.
  [[nodiscard]] bool stale() const noexcept { return stale_; }
  // One get of a batch, whose connections are the batch's, noted in
  // `notes`: the client's reuse plays no part.
  void batched(Kept* notes) noexcept {
    batched_ = true;
    batch_notes_ = notes;
  }
  void hook(Hook hook, void* user) noexcept {
    hook_ = hook;
    hooked_ = user;
  }
  [[nodiscard]] std::int64_t timelimit() const noexcept { return client_->timeoutms; }
  [[nodiscard]] std::exception_ptr thrown() const noexcept { return piped_.thrown(); }
  static void refuse(Curl& client, CURLcode code, const char* why) noexcept;

 private:
  static CURLcode Keep(Curl& client) noexcept;
#if LIBCURL_VERSION_NUM >= 0x075000
  static int Prereq(void* self, char* primary_ip, char* local_ip, int primary_port, int local_port) noexcept;
  [[nodiscard]] bool unasked(const char* primary_ip, const char* local_ip, int primary_port,
                             int local_port) const noexcept;
#endif
  void clear() noexcept;
  // Where the connections this transfer may be handed are noted, if anywhere.
  [[nodiscard]] Kept* notes() const noexcept {
    return batched_ ? batch_notes_ : client_->kept.get();
  }

  Curl* client_;
  CappedBody capped_;
  SinkBody piped_;
  HeaderSink sink_;
  std::array<char, CURL_ERROR_SIZE> message_{};
  CURLcode prepared_ = CURLE_FAILED_INIT;  // prepare()'s answer
  CURL* easy_ = nullptr;
  bool again_ = false;
  std::int64_t spent_ms_ = 0;
  bool stale_ = false;
  bool bundled_ = false;  // CURLOPT_CAINFO names trust::Bundle()'s file
  bool batched_ = false;
  Kept* batch_notes_ = nullptr;
  Hook hook_ = nullptr;
  void* hooked_ = nullptr;
};

namespace {

// Whether the TLS library holds bytes of the connection that libcurl has not
// read (decrypted or not: the socket no longer shows them); yes when it is
// not a library this can ask.
bool TlsHoldsBytes(const curl_tlssessioninfo& tls) noexcept {
  if (tls.backend == CURLSSLBACKEND_GNUTLS) {
    static const auto pending = Tls<std::size_t (*)(void*)>("gnutls_record_check_pending");
    return pending == nullptr || pending(tls.internals) != 0;
  }
  if (tls.backend == CURLSSLBACKEND_OPENSSL) {
    static const auto pending = Tls<int (*)(const void*)>("SSL_has_pending");
    return pending == nullptr || pending(tls.internals) != 0;
  }
  return true;
}

}  // namespace

// Called once the connection is made or handed over from the cache, before
// anything is sent. An HTTP/1.x connection kept from an earlier get must
// have nothing to read and must not have ended: bytes that wait there (a
// second response nobody asked for) would be read as this get's answer.
// libcurl itself drops a kept connection only when it has ended. Then the
// get stops here, libcurl closes the connection (a transfer stopped early
// leaves none open), and the get is made again on a new one. An HTTP/2
// connection is left to libcurl, whose frames between requests are its own.
#if LIBCURL_VERSION_NUM >= 0x075000
int Transfer::Prereq(void* self, char* primary_ip, char* local_ip, int primary_port,
                     int local_port) noexcept {
  auto& t = *static_cast<Transfer*>(self);
  if (t.unasked(primary_ip, local_ip, primary_port, local_port)) {
    t.stale_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  // A batch's other gets may be handed it before this one's end is noted.
  if (t.batched_ && t.batch_notes_ != nullptr) {
    t.batch_notes_->use(t.easy_, local_ip, local_port, primary_ip, primary_port);
  }
  if (t.hook_ != nullptr) t.hook_(t.hooked_);
  return CURL_PREREQFUNC_OK;
}

// Whether the connection is one kept from an earlier get with bytes waiting.
bool Transfer::unasked(const char* primary_ip, const char* local_ip, int primary_port,
                       int local_port) const noexcept {
  long made = 0;
  Kept* const kept = notes();
  if (kept == nullptr || curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &made) != CURLE_OK || made > 0) {
    return false;  // a connection of this get's own
  }
  // One the notes do not know is taken for stale.
  const Kept::Connection* known = kept->find(local_ip, local_port, primary_ip, primary_port);
  if (known != nullptr && known->user != nullptr && known->user != easy_) {
    // A batch's get on it: when libcurl has ended that get (it has a kept
    // connection to tell of then), the note is brought up to date; while it
    // runs, libcurl shares the connection only because it multiplexes.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(known->user, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
        socket == CURL_SOCKET_BAD) {
      return false;
    }
    kept->note(known->user);
    known = kept->find(local_ip, local_port, primary_ip, primary_port);
  }
  if (known != nullptr && known->version >= CURL_HTTP_VERSION_2_0) return false;
  bool waiting = known == nullptr;
  if (!waiting) {
    pollfd socket{known->socket, POLLIN, 0};
    waiting = ::poll(&socket, 1, 0) != 0;  // readable, ended, or failed
  }
  curl_tlssessioninfo* tls = nullptr;
  if (!waiting && curl_easy_getinfo(easy_, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
      tls->internals != nullptr) {
    waiting = TlsHoldsBytes(*tls);
  }
  return waiting;
}
#endif

// Makes what the client's gets keep, unless it has it: the share of TLS
// sessions and DNS cache (the multi handle comes with the first get that
// runs on it). Whatever part of the share libcurl refuses
// ends the get before anything is sent, as a refused option does, so that a
// get never runs on half of it. It has no lock callbacks: libcurl locks a
// share only through them, to keep threads apart, and a share is used only
// by the gets of one object, one thread at a time, never two at once.
CURLcode Transfer::Keep(Curl& client) noexcept {
  if (client.kept != nullptr) return CURLE_OK;
  std::unique_ptr<Kept, KeptFree> made;
  try {
    made.reset(std::make_unique<Kept>().release());
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
  made->share.reset(curl_share_init());
  if (made->share == nullptr) return CURLE_OUT_OF_MEMORY;
  for (const curl_lock_data data : {CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    const CURLSHcode code = curl_share_setopt(made->share.get(), CURLSHOPT_SHARE, data);
    if (code != CURLSHE_OK) return FromShare(code);
  }
  client.kept = std::move(made);
  return CURLE_OK;
}

// The outcome of the client's last get, gone before the next.
void Transfer::clear() noexcept {
  Curl& c = *client_;
  c.body.clear();
  c.status = 0;
  c.error.clear();
  c.headers.clear();
}

void Transfer::refuse(Curl& client, CURLcode code, const char* why) noexcept {
  Transfer(client).clear();
  client.result = code;
  if (why == nullptr) return;
  try {
    client.error = why;
  } catch (...) {
    // lasterror() falls back to libcurl's text for the code
  }
}

// Clears the outcome of the client's last get and sets every option of the
// next on `easy` (null: none could be made); the code of the first that
// failed, with nothing sent.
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
  if (c.headerlist != nullptr) options.set(CURLOPT_HTTPHEADER, c.headerlist.get());
  if (!c.agent.empty()) options.set(CURLOPT_USERAGENT, c.agent.c_str());
  if (c.timeoutms > 0) {
    // A second try has what the first left of the limit, at least 1 ms.
    const std::int64_t left = again_ ? std::max<std::int64_t>(1, c.timeoutms - spent_ms_) : c.timeoutms;
    // long is 32 bits on some targets; a limit past its range means "very long".
    const long limit = left > LONG_MAX ? LONG_MAX : static_cast<long>(left);
    options.set(CURLOPT_TIMEOUT_MS, limit);
  }
  // libcurl-thread(3): in a program with threads, no handle may touch
  // signals (each transfer would save and put back SIGPIPE's disposition,
  // over what another thread set meanwhile). libcurl sends with
  // MSG_NOSIGNAL, so a peer gone mid-request fails the get and raises none.
  options.set(CURLOPT_NOSIGNAL, 1L);
  if (c.bodysink) {
    options.set(CURLOPT_WRITEFUNCTION, &SinkWriteCallback);
    options.set(CURLOPT_WRITEDATA, &piped_);
  } else if (c.bodycap == 0) {
    options.set(CURLOPT_WRITEFUNCTION, &WriteCallback);
    options.set(CURLOPT_WRITEDATA, &c.body);
  } else {
    options.set(CURLOPT_WRITEFUNCTION, &CappedWriteCallback);
    options.set(CURLOPT_WRITEDATA, &capped_);
  }
  if (c.bodycap != 0) {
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
  Kept* keeper = nullptr;
  if (batched_) {
    keeper = batch_notes_;
    options.set(CURLOPT_SSL_SESSIONID_CACHE, 1L);  // into the batch's share
  } else if (c.reusing) {
    // Every get of the object finds its connections, sessions and names there.
    options.take(Keep(c));
    keeper = c.kept.get();
    if (options.failed() == CURLE_OK) options.set(CURLOPT_SHARE, c.kept->share.get());
  }
  if (keeper != nullptr && options.failed() == CURLE_OK) {
    curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
        tls->backend == CURLSSLBACKEND_OPENSSL) {
      if (OpenSslFunctions().whole()) {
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
#if LIBCURL_VERSION_NUM >= 0x075700
  // Without it, a lookup that outlives the limit still holds curl_easy_cleanup
  // until the resolver thread gives up (10 s and more with an unanswering DNS
  // server). With it, libcurl leaves that thread to end and free itself.
  options.set(CURLOPT_QUICK_EXIT, 1L);
#endif
  if (options.failed() == CURLE_OK) options.take(AllowOnlyHttp(easy));
  options.set(CURLOPT_HEADERFUNCTION, &HeaderCallback);
  sink_.attach(easy);
  options.set(CURLOPT_HEADERDATA, &sink_);
  options.set(CURLOPT_ERRORBUFFER, message_.data());
  if (const char* bundle = SystemBundle(easy)) {
    options.set(CURLOPT_CAINFO, bundle);
    options.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    bundled_ = true;
  }
  return prepared_ = options.failed();
}

// Records how the transfer ended (`code`: prepare()'s answer, or the
// transfer's) in the client, and unhooks `easy` from this object.
void Transfer::finish(CURL* easy, CURLcode code, const char* why) noexcept {
  Curl& c = *client_;
  c.result = code;
  // GnuTLS refused a certificate of the bundle before a byte was sent: once
  // more, with libcurl's defaults.
  if (bundled_ && code == CURLE_SSL_CACERT_BADFILE) {
    trust::Refused();
    stale_ = true;
  }
  if (easy == nullptr) return;
  // The handle may outlive this object.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (prepared_ != CURLE_OK) return;
  // Left at 0 by libcurl when no response arrived.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &c.status);
  if (c.result == CURLE_WRITE_ERROR && (capped_.over() || piped_.over())) {
    c.result = CURLE_FILESIZE_EXCEEDED;
  } else if (c.result != CURLE_OK) {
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
  sink_.finish(c.result == CURLE_OK);
  if (!sink_.whole() || c.status == 0) c.headers.clear();
  // A TLS session that could not be stored, for want of memory, can leave
  // libcurl's session cache (GnuTLS flavour: then the get fails so) one
  // store away from freeing a block twice: start afresh.
  if (c.kept != nullptr && (c.result == CURLE_OUT_OF_MEMORY || c.kept->session_lost)) {
    // libcurl cleans up no share that a handle still uses.
    curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
    c.kept.reset();
  }
}

TransferPtr NewTransfer(Curl& client) noexcept {
  try {
    return TransferPtr(std::make_unique<Transfer>(client).release());
  } catch (...) {
    return nullptr;
  }
}

void TransferFree::operator()(Transfer* transfer) const noexcept {
  std::default_delete<Transfer>()(transfer);
}

CURLcode Prepare(Transfer& transfer, CURL* easy, const std::string& url) noexcept {
  return transfer.prepare(easy, url);
}

void Finish(Transfer& transfer, CURL* easy, CURLcode code, const char* why) noexcept {
  transfer.finish(easy, code, why);
}

void OnPretransfer(Transfer& transfer, Hook hook, void* user) noexcept {
  transfer.hook(hook, user);
}

std::int64_t TimeLimit(const Transfer& transfer) noexcept {
  return transfer.timelimit();
}

std::exception_ptr Thrown(const Transfer& transfer) noexcept {
  return transfer.thrown();
}

void Refuse(Curl& client, CURLcode code, const char* why) noexcept {
  Transfer::refuse(client, code, why);
}

void Batched(Transfer& transfer, Kept* notes) noexcept {
  transfer.batched(notes);
}

KeptPtr NewNotes() noexcept {
  try {
    return KeptPtr(std::make_unique<Kept>().release());
  } catch (...) {
    return nullptr;
  }
}

void WidenNotes(Kept& notes, std::size_t connections) noexcept {
  notes.widen(connections);
}

void Done(Transfer& transfer, CURL* easy) noexcept {
  transfer.done(easy);
}

bool Stale(const Transfer& transfer) noexcept {
  return transfer.stale();
}

void Again(Transfer& transfer, std::int64_t spent_ms) noexcept {
  transfer.again(spent_ms);
}

}  // namespace detail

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

void Curl::swap(Curl& other) noexcept {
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
  for (const auto& [field, value] : headers) {
    if (SameAsciiCase(field, name)) return value;
  }
  return std::nullopt;
}

namespace {

// curl_easy_perform, on the multi handle that `kept` holds from one get to
// the next; made by the first get, so that it never lacks the easy handle's
// settings its connection cache takes (CURLOPT_NOSIGNAL among them).
CURLcode Perform(detail::Kept& kept, CURL* easy, detail::Transfer& transfer) noexcept {
  if (kept.multi == nullptr) kept.multi.reset(curl_multi_init());
  CURLM* const multi = kept.multi.get();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  CURLMcode code = curl_multi_add_handle(multi, easy);
  if (code != CURLM_OK) return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (bool done = false; !done && code == CURLM_OK;) {
    int running = 0;
    code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (code == CURLM_OK) code = curl_multi_perform(multi, &running);
    if (code == CURLM_OK && running == 0) {
      int left = 0;
      if (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
        result = message->data.result;  // NOLINT(cppcoreguidelines-pro-type-union-access): libcurl's C union
        done = true;
      }
    }
  }
  if (code != CURLM_OK)
    result = code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  transfer.done(easy);
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

// A fresh easy handle for every get: nothing of the last get's settings can
// be left on it (curl_easy_reset, which returns nothing, can fail halfway
// for want of memory). What reuse keeps lives in the multi handle and the
// share. A get handed a
// stale kept connection is made once more, on a new one (which is never
// stale), with the sinks fresh.
std::string Curl::get(const std::string& url) {
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    detail::Transfer transfer(*this);
    if (attempt > 0) {
      transfer.again(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count());
    }
    const std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    CURLcode code = transfer.prepare(easy.get(), url);
    if (code == CURLE_OK) {
      code = kept != nullptr ? Perform(*kept, easy.get(), transfer) : curl_easy_perform(easy.get());
    }
    transfer.finish(easy.get(), code, nullptr);
    if (const std::exception_ptr thrown = transfer.thrown()) std::rethrow_exception(thrown);
    // At most a stale connection and then a refused bundle.
    if (!transfer.stale() || attempt > 1) return body;
  }
}

}  // namespace orvex
