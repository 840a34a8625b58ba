#include "tls_library.hpp"

#include <dlfcn.h>

#include <cstddef>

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
