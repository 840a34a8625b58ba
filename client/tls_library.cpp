#include "tls_library.hpp"

#include <dlfcn.h>

#include <climits>
#include <cstddef>
#include <memory>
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
