#include "redirect.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>

#include "handles.hpp"

namespace orvex::detail {
namespace {

struct UrlCleanup {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlCleanup>;
using Text = std::unique_ptr<char, TextFree>;

// A part of `url`, or null when it has none (or no memory).
Text Part(CURLU* url, CURLUPart part, unsigned flags = 0) noexcept {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return nullptr;
  return Text(text);
}

// `text` parsed as a URL, read as libcurl reads the URL it is given (no
// scheme: guessed from the host); null when it is none, `why` saying
// whether for want of memory.
UrlPtr Parsed(const std::string& text, CURLUcode& why) noexcept {
  UrlPtr url(curl_url());
  why = url == nullptr ? CURLUE_OUT_OF_MEMORY
                       : curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                                      CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  return why == CURLUE_OK ? std::move(url) : nullptr;
}

UrlPtr Parsed(const std::string& text) noexcept {
  CURLUcode why = CURLUE_OK;
  return Parsed(text, why);
}

// The scheme a reference begins with (RFC 3986: a letter, then letters,
// digits, '+', '-' or '.', then ':'), lower case; empty for a relative
// reference. Read before libcurl's parser, which refuses some absolute URLs
// ("mailto:x") it cannot take apart.
std::string SchemeOf(std::string_view reference) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (reference.empty() || !alpha(reference.front())) return {};
  std::string scheme;
  for (const char c : reference) {
    if (c == ':') return scheme;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
    scheme += AsciiLower(c);
  }
  return {};
}

bool SameText(const char* a, const char* b, bool ignore_case) noexcept {
  if (a == nullptr || b == nullptr) return false;
  const std::string_view x(a);
  const std::string_view y(b);
  if (!ignore_case) return x == y;
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(),
                                            [](char p, char q) { return AsciiLower(p) == AsciiLower(q); });
}

Hop Refused(CURLcode code, const char* why) {
  Hop hop;
  hop.code = code;
  hop.why = why;
  return hop;
}

}  // namespace

Hop Resolve(const std::string& from, const std::string& location) noexcept {
  try {
    const std::string scheme = SchemeOf(location);
    if (!scheme.empty() && scheme != "http" && scheme != "https") {
      return Refused(CURLE_UNSUPPORTED_PROTOCOL, "the redirect leads to a scheme other than http and https");
    }
    CURLUcode parsed = CURLUE_OK;
    UrlPtr url = Parsed(from, parsed);
    if (parsed == CURLUE_OUT_OF_MEMORY) return Refused(CURLE_OUT_OF_MEMORY, nullptr);
    if (url == nullptr) return Refused(CURLE_URL_MALFORMAT, "the redirected URL cannot be parsed");
    // Spaces and the like in a Location are sent percent-encoded.
    CURLUcode set = curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE);
    // libcurl 7.88, when it has no memory to read back the URL it resolves a
    // relative reference against, parses the reference alone, and says it
    // is malformed: asked again, a reference that is one says so again.
    if (set != CURLUE_OK && set != CURLUE_OUT_OF_MEMORY && scheme.empty()) {
      set = curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE);
    }
    if (set == CURLUE_OUT_OF_MEMORY) return Refused(CURLE_OUT_OF_MEMORY, nullptr);
    if (set != CURLUE_OK || location.find('\0') != std::string::npos) {
      return Refused(CURLE_URL_MALFORMAT, "the redirect's Location is not a URL");
    }
    const Text to = Part(url.get(), CURLUPART_SCHEME);
    const UrlPtr was = Parsed(from);
    const Text had = was == nullptr ? nullptr : Part(was.get(), CURLUPART_SCHEME);
    if (to == nullptr || had == nullptr) return Refused(CURLE_OUT_OF_MEMORY, nullptr);
    if (SameText(had.get(), "https", true) && SameText(to.get(), "http", true)) {
      return Refused(CURLE_UNSUPPORTED_PROTOCOL, "the redirect leads from https to http");
    }
    const Text whole = Part(url.get(), CURLUPART_URL);
    if (whole == nullptr) return Refused(CURLE_OUT_OF_MEMORY, nullptr);
    Hop hop;
    hop.url = whole.get();
    return hop;
  } catch (const std::bad_alloc&) {
    return Refused(CURLE_OUT_OF_MEMORY, nullptr);
  }
}

bool SameOrigin(const std::string& a, const std::string& b) noexcept {
  const UrlPtr x = Parsed(a);
  const UrlPtr y = Parsed(b);
  if (x == nullptr || y == nullptr) return false;
  const auto same = [&](CURLUPart part, unsigned flags, bool ignore_case) {
    const Text p = Part(x.get(), part, flags);
    const Text q = Part(y.get(), part, flags);
    return SameText(p.get(), q.get(), ignore_case);
  };
  return same(CURLUPART_SCHEME, 0, true) && same(CURLUPART_HOST, 0, true) &&
         same(CURLUPART_PORT, CURLU_DEFAULT_PORT, false);
}

}  // namespace orvex::detail
