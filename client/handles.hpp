// Owners for libcurl's handles, the one way a failure of libcurl's multi or
// share interface becomes the code a get records, and ASCII's case, which
// header names and hosts compare by. Private to the client; not installed.

#ifndef ORVEX_CLIENT_HANDLES_HPP
#define ORVEX_CLIENT_HANDLES_HPP

#include <curl/curl.h>

#include <array>
#include <cstdio>
#include <memory>

namespace orvex::detail {

struct EasyCleanup {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  // What it returns has no one to tell: every easy handle has left by then.
  void operator()(CURLM* multi) const noexcept { static_cast<void>(curl_multi_cleanup(multi)); }
};
struct ShareCleanup {
  void operator()(CURLSH* share) const noexcept { static_cast<void>(curl_share_cleanup(share)); }
};
struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
using MultiPtr = std::unique_ptr<CURLM, MultiCleanup>;
using SharePtr = std::unique_ptr<CURLSH, ShareCleanup>;

// What a get records when the multi handle running it fails: out of memory
// is that, anything else a handle that could not be driven.
inline CURLcode FromMulti(CURLMcode code) noexcept {
  if (code == CURLM_OK) return CURLE_OK;
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

// What a get records when the share it is to use cannot be set up.
inline CURLcode FromShare(CURLSHcode code) noexcept {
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

using ErrorText = std::array<char, CURL_ERROR_SIZE>;

// libcurl's words for a failure of the multi interface, written into `text`.
inline const char* MultiFailure(CURLMcode code, ErrorText& text) noexcept {
  std::snprintf(text.data(), text.size(), "libcurl's multi interface failed: %s", curl_multi_strerror(code));
  return text.data();
}

// ASCII's lower case of `c`; every other byte as it is. Header names and
// URL hosts compare this way, whatever the locale.
constexpr char AsciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace orvex::detail

#endif  // ORVEX_CLIENT_HANDLES_HPP
