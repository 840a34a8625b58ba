#include "tls_library.hpp"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>

#include "trust.hpp"

namespace orvex::detail::tls {
namespace {

// A function of the TLS library libcurl runs on, found where libcurl has
// already loaded it; null when it is not there.
template <class Function>
Function Find(const char* name) noexcept {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): how dlsym hands out a function
  return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace

const OpenSslSessions& OpenSsl() noexcept {
  static const OpenSslSessions functions = [] {
    OpenSslSessions f;
    f.get_new_cb = Find<NewSession (*)(void*)>("SSL_CTX_sess_get_new_cb");
    f.set_new_cb = Find<void (*)(void*, NewSession)>("SSL_CTX_sess_set_new_cb");
    f.ctx_of = Find<void* (*)(const void*)>("SSL_get_SSL_CTX");
    f.set_data = Find<int (*)(void*, int, void*)>("SSL_CTX_set_ex_data");
    f.get_data = Find<void* (*)(const void*, int)>("SSL_CTX_get_ex_data");
    return f;
  }();
  return functions;
}

bool HoldsBytes(const curl_tlssessioninfo& tls) noexcept {
  if (tls.backend == CURLSSLBACKEND_GNUTLS) {
    static const auto pending = Find<std::size_t (*)(void*)>("gnutls_record_check_pending");
    return pending == nullptr || pending(tls.internals) != 0;
  }
  if (tls.backend == CURLSSLBACKEND_OPENSSL) {
    static const auto pending = Find<int (*)(const void*)>("SSL_has_pending");
    return pending == nullptr || pending(tls.internals) != 0;
  }
  return true;
}

namespace {

// The types of RFC 8446 that the check below tells apart.
constexpr unsigned char kApplicationData = 23;  // every record's outer type under TLS 1.3
constexpr unsigned char kHandshake = 22;
constexpr unsigned char kNewSessionTicket = 4;
constexpr unsigned char kKeyUpdate = 24;
constexpr std::size_t kHeader = 5;  // a record's: type, version, length
// Tickets and a KeyUpdate take a few hundred bytes; anything more is taken
// for data.
constexpr std::size_t kLook = 4096;

// What the plaintext of a TLS 1.3 record (its content, its type, zeros)
// holds: whole handshake messages that are tickets, a KeyUpdate last, or
// anything else.
enum class Inner { kTickets, kKeyUpdateLast, kOther };

unsigned Byte(std::string_view bytes, std::size_t at) noexcept {
  return static_cast<unsigned char>(bytes[at]);
}

Inner Classify(std::string_view plain) noexcept {
  while (!plain.empty() && plain.back() == '\0') plain.remove_suffix(1);
  if (plain.size() < 2 || Byte(plain, plain.size() - 1) != kHandshake) return Inner::kOther;
  plain.remove_suffix(1);
  bool key_update = false;
  while (!plain.empty()) {
    if (key_update || plain.size() < 4) return Inner::kOther;
    const std::size_t length = (Byte(plain, 1) << 16U) | (Byte(plain, 2) << 8U) | Byte(plain, 3);
    if (plain.size() - 4 < length) return Inner::kOther;  // a message split over records
    if (Byte(plain, 0) == kKeyUpdate) {
      key_update = true;
    } else if (Byte(plain, 0) != kNewSessionTicket) {
      return Inner::kOther;
    }
    plain.remove_prefix(4 + length);
  }
  return key_update ? Inner::kKeyUpdateLast : Inner::kTickets;
}

// GnuTLS 3.7, declared by its ABI (libgnutls.so.30), as the CA check's.
namespace gnutls {

struct Datum {
  unsigned char* data;
  unsigned int size;
};
constexpr int kTls13 = 5;           // GNUTLS_TLS1_3
constexpr std::size_t kNonce = 12;  // every TLS 1.3 cipher's
using Aead = void*;

struct Records {
  int (*version)(void* session) = nullptr;        // gnutls_protocol_get_version
  int (*cipher)(void* session) = nullptr;         // gnutls_cipher_get
  std::size_t (*tag_size)(int cipher) = nullptr;  // gnutls_cipher_get_tag_size
  // gnutls_record_get_state
  int (*state)(void* session, unsigned read, Datum* mac, Datum* iv, Datum* key,
               unsigned char* sequence) = nullptr;
  int (*init)(Aead* aead, int cipher, const Datum* key) = nullptr;  // gnutls_aead_cipher_init
  // gnutls_aead_cipher_decrypt
  int (*decrypt)(Aead aead, const void* nonce, std::size_t nonce_size, const void* auth,
                 std::size_t auth_size, std::size_t tag, const void* sealed, std::size_t sealed_size,
                 void* plain, std::size_t* plain_size) = nullptr;
  void (*deinit)(Aead aead) = nullptr;  // gnutls_aead_cipher_deinit
  [[nodiscard]] bool whole() const noexcept {
    return version != nullptr && cipher != nullptr && tag_size != nullptr && state != nullptr &&
           init != nullptr && decrypt != nullptr && deinit != nullptr;
  }
};

const Records& Functions() noexcept {
  static const Records functions = [] {
    Records f;
    f.version = Find<int (*)(void*)>("gnutls_protocol_get_version");
    f.cipher = Find<int (*)(void*)>("gnutls_cipher_get");
    f.tag_size = Find<std::size_t (*)(int)>("gnutls_cipher_get_tag_size");
    f.state = Find<decltype(f.state)>("gnutls_record_get_state");
    f.init = Find<decltype(f.init)>("gnutls_aead_cipher_init");
    f.decrypt = Find<decltype(f.decrypt)>("gnutls_aead_cipher_decrypt");
    f.deinit = Find<void (*)(Aead)>("gnutls_aead_cipher_deinit");
    return f;
  }();
  return functions;
}

// Reads a copy: the records stay on the socket for libcurl, and the
// session's keys and counters are only looked at.
bool RecordsWithoutData(void* session, int socket) noexcept {
  const Records& f = Functions();
  if (!f.whole() || f.version(session) != kTls13) return false;
  std::array<char, kLook> peeked{};
  const ssize_t got = ::recv(socket, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got <= 0) return false;  // ended or failed
  Datum iv{nullptr, 0};
  Datum key{nullptr, 0};
  std::array<unsigned char, 8> counter{};
  if (f.state(session, 1, nullptr, &iv, &key, counter.data()) < 0 || iv.size != kNonce) return false;
  std::uint64_t sequence =
      std::accumulate(counter.begin(), counter.end(), std::uint64_t{0},
                      [](std::uint64_t n, unsigned char byte) { return (n << 8U) | byte; });
  const int cipher = f.cipher(session);
  const std::size_t tag = f.tag_size(cipher);
  Aead aead = nullptr;
  if (f.init(&aead, cipher, &key) < 0) return false;
  const std::unique_ptr<void, void (*)(Aead)> owned(aead, f.deinit);
  std::array<char, kLook> plain{};
  for (std::string_view rest(peeked.data(), static_cast<std::size_t>(got)); !rest.empty(); ++sequence) {
    if (rest.size() < kHeader || Byte(rest, 0) != kApplicationData) return false;
    const std::size_t length = (Byte(rest, 3) << 8U) | Byte(rest, 4);
    if (rest.size() - kHeader < length || length < tag) return false;  // cut short
    // RFC 8446 5.3: the static IV, its last 8 bytes XORed with the sequence.
    std::array<unsigned char, kNonce> nonce{};
    std::copy_n(iv.data, nonce.size(), nonce.begin());
    std::uint64_t left = sequence;
    for (auto byte = nonce.rbegin(); byte != nonce.rbegin() + 8; ++byte, left >>= 8U) {
      *byte ^= static_cast<unsigned char>(left);
    }
    const std::string_view sealed = rest.substr(kHeader, length);
    std::size_t size = plain.size();
    if (f.decrypt(aead, nonce.data(), nonce.size(), rest.data(), kHeader, tag, sealed.data(), sealed.size(),
                  plain.data(), &size) < 0) {
      return false;
    }
    rest.remove_prefix(kHeader + length);
    const Inner inner = Classify(std::string_view(plain.data(), size));
    if (inner == Inner::kOther) return false;
    // What follows a KeyUpdate is sealed with keys not made yet.
    if (inner == Inner::kKeyUpdateLast) return rest.empty();
  }
  return true;
}

}  // namespace gnutls

// OpenSSL 3, declared by its ABI (libssl.so.3, libcrypto.so.3).
namespace openssl {

constexpr int kTls13 = 0x0304;  // TLS1_3_VERSION
constexpr int kWantRead = 2;    // SSL_ERROR_WANT_READ

struct Records {
  int (*version)(const void* ssl) = nullptr;                      // SSL_version
  void* (*rbio)(const void* ssl) = nullptr;                       // SSL_get_rbio
  void* (*wbio)(const void* ssl) = nullptr;                       // SSL_get_wbio
  void (*set_rbio)(void* ssl, void* bio) = nullptr;               // SSL_set0_rbio
  void (*set_wbio)(void* ssl, void* bio) = nullptr;               // SSL_set0_wbio
  int (*peek)(void* ssl, void* into, int size) = nullptr;         // SSL_peek
  int (*error)(const void* ssl, int returned) = nullptr;          // SSL_get_error
  void (*clear_errors)() = nullptr;                               // ERR_clear_error
  const void* (*memory)() = nullptr;                              // BIO_s_mem
  void* (*make)(const void* method) = nullptr;                    // BIO_new
  int (*up_ref)(void* bio) = nullptr;                             // BIO_up_ref
  int (*release)(void* bio) = nullptr;                            // BIO_free
  int (*write)(void* bio, const void* from, int size) = nullptr;  // BIO_write
  std::size_t (*pending)(void* bio) = nullptr;                    // BIO_ctrl_pending
  [[nodiscard]] bool whole() const noexcept {
    return version != nullptr && rbio != nullptr && wbio != nullptr && set_rbio != nullptr &&
           set_wbio != nullptr && peek != nullptr && error != nullptr && clear_errors != nullptr &&
           memory != nullptr && make != nullptr && up_ref != nullptr && release != nullptr &&
           write != nullptr && pending != nullptr;
  }
};

const Records& Functions() noexcept {
  static const Records functions = [] {
    Records f;
    f.version = Find<int (*)(const void*)>("SSL_version");
    f.rbio = Find<void* (*)(const void*)>("SSL_get_rbio");
    f.wbio = Find<void* (*)(const void*)>("SSL_get_wbio");
    f.set_rbio = Find<void (*)(void*, void*)>("SSL_set0_rbio");
    f.set_wbio = Find<void (*)(void*, void*)>("SSL_set0_wbio");
    f.peek = Find<int (*)(void*, void*, int)>("SSL_peek");
    f.error = Find<int (*)(const void*, int)>("SSL_get_error");
    f.clear_errors = Find<void (*)()>("ERR_clear_error");
    f.memory = Find<const void* (*)()>("BIO_s_mem");
    f.make = Find<void* (*)(const void*)>("BIO_new");
    f.up_ref = Find<int (*)(void*)>("BIO_up_ref");
    f.release = Find<int (*)(void*)>("BIO_free");
    f.write = Find<int (*)(void*, const void*, int)>("BIO_write");
    f.pending = Find<std::size_t (*)(void*)>("BIO_ctrl_pending");
    return f;
  }();
  return functions;
}

bool& Aside() noexcept {
  thread_local bool reading = false;
  return reading;
}

// libcurl's BIOs call back into a transfer of libcurl's own, and none runs
// now: for the call, the connection reads from and writes to memory.
bool RecordsWithoutData(void* ssl, int socket) noexcept {
  const Records& f = Functions();
  if (!f.whole() || f.version(ssl) != kTls13) return false;
  const auto release = [](void* bio) { Functions().release(bio); };
  const std::unique_ptr<void, decltype(release)> in(f.make(f.memory()), release);
  const std::unique_ptr<void, decltype(release)> out(f.make(f.memory()), release);
  void* const rbio = f.rbio(ssl);
  void* const wbio = f.wbio(ssl);
  if (in == nullptr || out == nullptr || rbio == nullptr || wbio == nullptr) return false;
  // Taken from the socket: a connection found holding data is closed.
  std::array<char, kLook> waiting{};
  const ssize_t got = ::recv(socket, waiting.data(), waiting.size(), MSG_DONTWAIT);
  if (got <= 0 || static_cast<std::size_t>(got) == waiting.size() ||
      f.write(in.get(), waiting.data(), static_cast<int>(got)) != got) {
    return false;
  }
  // Each of the connection's two places holds a reference of its BIO.
  if (f.up_ref(rbio) != 1 || f.up_ref(wbio) != 1 || f.up_ref(in.get()) != 1 || f.up_ref(out.get()) != 1) {
    return false;  // a reference count that cannot fail in OpenSSL 3
  }
  f.set_rbio(ssl, in.get());
  f.set_wbio(ssl, out.get());
  f.clear_errors();
  Aside() = true;
  int returned = 0;
  unsigned char byte = 0;
  // Without auto-retry OpenSSL stops after each record of no data.
  for (int records = 0; records < 16 && f.pending(in.get()) > 0; ++records) {
    returned = f.peek(ssl, &byte, 1);
    if (returned > 0 || f.error(ssl, returned) != kWantRead) break;
  }
  Aside() = false;
  const bool settled = returned <= 0 && f.error(ssl, returned) == kWantRead && f.pending(in.get()) == 0;
  f.clear_errors();
  f.set_rbio(ssl, rbio);
  f.set_wbio(ssl, wbio);
  // OpenSSL writes a KeyUpdate owed in return with the next request, through
  // libcurl; anything it wrote here (an alert) would be lost with this BIO.
  return settled && f.pending(out.get()) == 0;
}

}  // namespace openssl

}  // namespace

bool OnlyRecordsWithoutData(const curl_tlssessioninfo& tls, int socket) noexcept {
  if (tls.internals == nullptr) return false;
  if (tls.backend == CURLSSLBACKEND_GNUTLS) return gnutls::RecordsWithoutData(tls.internals, socket);
  if (tls.backend == CURLSSLBACKEND_OPENSSL) return openssl::RecordsWithoutData(tls.internals, socket);
  return false;
}

bool ReadingAside() noexcept {
  return openssl::Aside();
}

}  // namespace orvex::detail::tls

// GnuTLS's own answers for the CA check (trust.hpp): the text it compares a
// distinguished name by, which no parser of ours could promise to match.
// Asked only of GnuTLS 3.7, the series the check's rules were read from,
// where libcurl has loaded it (RTLD_NOLOAD); anything else: none, and the
// check keeps libcurl's defaults.
namespace orvex::trust {
namespace {

// The few entry points of GnuTLS 3.7 used here, declared by its ABI
// (libgnutls.so.30), so that orvex builds without GnuTLS's headers and
// links no TLS library of its own: where libcurl runs on GnuTLS, GnuTLS is
// already loaded, and only then is it asked. InDatum is filled here and
// read by GnuTLS alone.
struct InDatum {
  const char* data;   // cppcheck-suppress unusedStructMember
  unsigned int size;  // cppcheck-suppress unusedStructMember
};
struct OutDatum {
  char* data;
  unsigned int size;
};
using RdnGet2 = int (*)(const InDatum*, OutDatum*, unsigned int);
using CheckVersion = const char* (*)(const char*);
using FreeFunction = void (*)(void*);

template <class Function>
Function Symbol(void* library, const char* name) noexcept {
  if (library == nullptr) return nullptr;
  // dlsym hands every symbol over as data.
  return reinterpret_cast<Function>(::dlsym(library, name));  // NOLINT(*-reinterpret-cast)
}

class GnuTlsLibrary final : public TlsLibrary {
 public:
  // `library` stays open for the process: GnuTLS does, as libcurl's.
  explicit GnuTlsLibrary(void* library) noexcept
      : rdn_(Symbol<RdnGet2>(library, "gnutls_x509_rdn_get2")),
        free_(library == nullptr ? nullptr : static_cast<FreeFunction*>(::dlsym(library, "gnutls_free"))) {
    const auto version = Symbol<CheckVersion>(library, "gnutls_check_version");
    const char* const number = version != nullptr ? version(nullptr) : nullptr;
    usable_ = number != nullptr && std::string_view(number).rfind("3.7.", 0) == 0 && rdn_ != nullptr &&
              free_ != nullptr && *free_ != nullptr;
  }
  [[nodiscard]] bool usable() const noexcept { return usable_; }

  [[nodiscard]] std::optional<std::string> name(std::string_view dn) const override {
    if (dn.size() > UINT_MAX) return std::nullopt;
    const InDatum data{dn.data(), static_cast<unsigned int>(dn.size())};
    OutDatum text{nullptr, 0};
    if (rdn_(&data, &text, 0) < 0) return std::nullopt;
    const auto release = [slot = free_](char* p) { (*slot)(p); };
    const std::unique_ptr<char, decltype(release)> owned(text.data, release);
    return std::string(text.data, text.size);
  }

 private:
  RdnGet2 rdn_;
  FreeFunction* free_;  // a variable of GnuTLS's holding its free()
  bool usable_ = false;
};

}  // namespace

const TlsLibrary* GnuTls() noexcept {
  static const GnuTlsLibrary loaded(::dlopen("libgnutls.so.30", RTLD_LAZY | RTLD_NOLOAD));
  return loaded.usable() ? &loaded : nullptr;
}

}  // namespace orvex::trust
