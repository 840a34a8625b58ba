// The few functions of the TLS library under libcurl that the client calls
// itself, each to work around a gap or a bug of libcurl's. They are found
// where libcurl has already loaded its library (dlsym): orvex links to
// neither OpenSSL nor GnuTLS, and one build serves both of libcurl's
// flavours. Each entry says what is done without it. Private to the client;
// not installed.

#ifndef ORVEX_CLIENT_TLS_LIBRARY_HPP
#define ORVEX_CLIENT_TLS_LIBRARY_HPP

#include <curl/curl.h>

namespace orvex::detail::tls {

// OpenSSL's hooks on a TLS context's new-session callback, through which
// libcurl 7.88's OpenSSL flavour stores each session it may resume (the
// guard against its double free stands in front of it, reuse.cpp). Null
// members when OpenSSL is not loaded or lacks one; then no session is kept.
using NewSession = int (*)(void* ssl, void* session);
struct OpenSslSessions {
  NewSession (*get_new_cb)(void* ctx) = nullptr;                 // SSL_CTX_sess_get_new_cb
  void (*set_new_cb)(void* ctx, NewSession callback) = nullptr;  // SSL_CTX_sess_set_new_cb
  void* (*ctx_of)(const void* ssl) = nullptr;                    // SSL_get_SSL_CTX
  int (*set_data)(void* ctx, int index, void* data) = nullptr;   // SSL_CTX_set_ex_data
  void* (*get_data)(const void* ctx, int index) = nullptr;       // SSL_CTX_get_ex_data
  [[nodiscard]] bool whole() const noexcept {
    return get_new_cb != nullptr && set_new_cb != nullptr && ctx_of != nullptr && set_data != nullptr &&
           get_data != nullptr;
  }
};
const OpenSslSessions& OpenSsl() noexcept;

// Whether the TLS library holds bytes of a connection that libcurl has not
// read yet, decrypted or not, which its socket no longer shows: libcurl 7.x
// looks only at the socket before it hands a kept connection to a new
// request. GnuTLS: gnutls_record_check_pending; OpenSSL: SSL_has_pending.
// Yes for any other library, or one of these without the function, so that
// such a connection is never taken for clean.
bool HoldsBytes(const curl_tlssessioninfo& tls) noexcept;

}  // namespace orvex::detail::tls

#endif  // ORVEX_CLIENT_TLS_LIBRARY_HPP
