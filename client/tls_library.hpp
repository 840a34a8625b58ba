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

// Whether all that waits on `socket`, a kept connection's, is TLS 1.3
// records that carry no application data (session tickets, a KeyUpdate):
// servers send them after an answer, libcurl reads them with the next one,
// and the socket alone would make them look like a response nobody asked
// for. GnuTLS: the records are decrypted from a copy (MSG_PEEK) with the
// connection's current read keys, and the session is left untouched.
// OpenSSL, which hands out no keys: they are read into the connection's
// TLS state through memory BIOs put in place of libcurl's for the call. No
// when unsure: below TLS 1.3, another library, a function missing, a
// record cut short or undecryptable; such a connection is taken for stale,
// which costs a new connection, never a get.
bool OnlyRecordsWithoutData(const curl_tlssessioninfo& tls, int socket) noexcept;

// Whether this thread is inside OnlyRecordsWithoutData on OpenSSL: a
// session ticket read then reaches libcurl's new-session callback outside
// any transfer of its own, which refuses it; that refusal is no failure.
bool ReadingAside() noexcept;

}  // namespace orvex::detail::tls

#endif  // ORVEX_CLIENT_TLS_LIBRARY_HPP
