/*
 * Splits the program's fixed URL into the pieces a fake server must match, using libcurl's URL
 * parser. Target() runs Parse() on first use and hands out that one result. A required part that
 * cannot be read throws, while an absent port or query is simply left out.
 */
#include "world.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "target.hpp"

namespace orvex_test {
namespace {

// A part the URL may lack.
std::optional<std::string> Optional(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  const std::unique_ptr<char, decltype(&curl_free)> owned(text, &curl_free);
  return std::string(owned.get());
}

std::string Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  auto found = Optional(url, part, flags);
  if (!found) throw std::runtime_error(std::string("cannot read the parts of ") + orvex_fetch::kUrl);
  return *found;
}

FetchTarget Parse() {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (url == nullptr || curl_url_set(url.get(), CURLUPART_URL, orvex_fetch::kUrl, 0) != CURLUE_OK) {
    throw std::runtime_error(std::string("libcurl does not take the URL ") + orvex_fetch::kUrl);
  }
  FetchTarget t;
  t.url = orvex_fetch::kUrl;
  t.host = Part(url.get(), CURLUPART_HOST);
  // The flag supplies the scheme's default when the URL has no port, so Part does not throw.
  t.port = static_cast<std::uint16_t>(std::stoul(Part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)));
  t.authority = t.host;
  // A port equal to the scheme's default counts as absent: with https, :443 adds nothing, :8443 is
  // appended.
  if (const auto port = Optional(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT))
    t.authority += ":" + *port;
  t.path = Part(url.get(), CURLUPART_PATH);
  t.path_and_query = t.path;
  if (const auto query = Optional(url.get(), CURLUPART_QUERY)) t.path_and_query += "?" + *query;
  t.tasks = orvex_fetch::kTasks;
  t.timeout_ms = static_cast<long>(orvex_fetch::kTimeoutMs);
  return t;
}

}  // namespace

const FetchTarget& Target() {
  // If Parse throws, the static stays uninitialised and the next call tries again.
  static const FetchTarget target = Parse();
  return target;
}

std::string WorldBody() {
  // The explicit length keeps the bytes after the NUL: 17 of JSON, 3 control or high bytes, 5 of "
  // tail". Change it with the text.
  return std::string("{\"data\":{\"id\":2}}\r\0\xff tail", 25);
}

}  // namespace orvex_test
