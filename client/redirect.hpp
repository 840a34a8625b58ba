// What following a redirect decides, as pure functions of URLs and a status:
// whether a response is a redirect to follow, where its Location leads
// (resolved against the URL it answered), and whether two URLs share an
// origin. libcurl's URL parser does the parsing. Private to the client; not
// installed.

#ifndef ORVEX_CLIENT_REDIRECT_HPP
#define ORVEX_CLIENT_REDIRECT_HPP

#include <curl/curl.h>

#include <string>

namespace orvex::detail {

// 301, 302, 303, 307 and 308: the redirects followed, each as a new GET.
// Any other status, 300 and 304 among them, is an answer.
constexpr bool Followed(long status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect leads: `code` CURLE_OK and `url` the absolute URL to ask
// next; or else `code` why it is not followed, `why` saying so:
// CURLE_UNSUPPORTED_PROTOCOL for a scheme other than http and https, or
// from https to http; CURLE_URL_MALFORMAT for a Location that is no URL;
// CURLE_OUT_OF_MEMORY.
struct Hop {
  CURLcode code = CURLE_OK;
  std::string url;
  const char* why = nullptr;
};

// The Location `location` of a response to `from`, resolved against it (a
// relative reference keeps what `from` has before it). Never throws.
Hop Resolve(const std::string& from, const std::string& location) noexcept;

// Whether `a` and `b` have one origin: scheme, host (ASCII case ignored) and
// port, a missing port read as the scheme's default. A URL that cannot be
// parsed shares no origin with anything. Never throws.
bool SameOrigin(const std::string& a, const std::string& b) noexcept;

}  // namespace orvex::detail

#endif  // ORVEX_CLIENT_REDIRECT_HPP
