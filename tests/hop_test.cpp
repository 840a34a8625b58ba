// Following a redirect, as pure decisions (client/redirect.hpp): which
// statuses are followed, where a Location leads from the URL it answered,
// and when two URLs share an origin.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redirect.hpp"

namespace {

using orvex::detail::Followed;
using orvex::detail::Resolve;
using orvex::detail::SameOrigin;

TEST(Hop, OnlyTheFiveRedirectStatusesAreFollowed) {
  // Runs through 100 to 599, so the other 3xx statuses, such as 300 and 304, must be refused along
  // with every status outside that class.
  for (long status = 100; status < 600; ++status) {
    const bool followed = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    EXPECT_EQ(Followed(status), followed) << status;
  }
}

TEST(Hop, ALocationResolvesAgainstTheUrlItAnswered) {
  // Carries a login, a mixed-case host, a port, a path and a query, so each row shows which of
  // these survive the Location.
  const std::string from = "http://user:pw@Host.Example:8080/a/b?q=1";
  struct Case {
    const char* location;
    CURLcode code;
    const char* url;  // when followed
  };
  // "c" replaces the last segment of /a/b and gives /a/c, while "../d" climbs from /a/ to the
  // root. "?z" keeps the path and swaps the query. A Location that names its own host takes over
  // neither the login nor the port. Port 99999 is above 65535, so that row is a malformed URL and
  // not an unsupported scheme.
  const std::vector<Case> cases = {
      {"/c", CURLE_OK, "http://user:pw@Host.Example:8080/c"},
      {"c", CURLE_OK, "http://user:pw@Host.Example:8080/a/c"},
      {"../d?x=1", CURLE_OK, "http://user:pw@Host.Example:8080/d?x=1"},
      {"?z", CURLE_OK, "http://user:pw@Host.Example:8080/a/b?z"},
      {"//other:81/p", CURLE_OK, "http://other:81/p"},
      {"HTTPS://Secure.Example/s", CURLE_OK, "https://Secure.Example/s"},
      {"/with space", CURLE_OK, "http://user:pw@Host.Example:8080/with%20space"},
      {"ftp://h/x", CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"file:///etc/passwd", CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"javascript:alert(1)", CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"Mailto:a@b", CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"gopher://h/", CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"http://h:99999/", CURLE_URL_MALFORMAT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const auto hop = Resolve(from, c.location);
    EXPECT_EQ(hop.code, c.code);
    EXPECT_EQ(hop.url, c.url);
    // `why` must be null exactly when the hop is allowed, so every refusal comes with a reason.
    EXPECT_EQ(hop.why == nullptr, c.code == CURLE_OK);
  }
}

TEST(Hop, HttpsNeverLeadsToHttp) {
  struct Case {
    const char* from;
    const char* location;
    CURLcode code;
  };
  // The upper-case row shows that the scheme check ignores case. "//b.example/" names no scheme
  // and takes https from the URL it answers, so it is no downgrade.
  const std::vector<Case> cases = {
      {"https://a.example/", "http://a.example/", CURLE_UNSUPPORTED_PROTOCOL},
      {"HTTPS://a.example/", "HTTP://b.example/", CURLE_UNSUPPORTED_PROTOCOL},
      {"https://a.example/", "//b.example/", CURLE_OK},  // keeps https
      {"https://a.example/", "https://b.example/", CURLE_OK},
      {"http://a.example/", "https://a.example/", CURLE_OK},
      {"http://a.example/", "http://b.example/", CURLE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
    EXPECT_EQ(Resolve(c.from, c.location).code, c.code);
  }
}

TEST(Hop, AnOriginIsSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://h.example/a", "http://h.example/b?c", true},
      {"http://h.example/", "HTTP://H.EXAMPLE/", true},
      {"http://h.example/", "http://h.example:80/", true},
      {"https://h.example/", "https://h.example:443/", true},
      {"http://u:p@h.example/", "http://h.example/", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.2:8080/", false},
      {"http://h.example/", "https://h.example/", false},
      {"http://h.example:443/", "https://h.example/", false},
      {"http://h.example/", "http://h.example.evil/", false},
      {"http://[::1]:8080/", "http://127.0.0.1:8080/", false},
      {"http://h.example/", "not a url at all", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(SameOrigin(c.a, c.b), c.same);
    // Asked both ways round, since the answer must not depend on which URL comes first, even when
    // only one of them parses.
    EXPECT_EQ(SameOrigin(c.b, c.a), c.same);
  }
}

}  // namespace
