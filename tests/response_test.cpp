// What a get reports besides the body: libcurl's error text, the response's
// header fields, and the body cap, against raw replies of the loopback
// server.

#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "testworld/server.hpp"

namespace {

using orvex_test::kSafetyMs;
using orvex_test::Raw;
using orvex_test::Reply;
using orvex_test::Server;
using std::chrono::milliseconds;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The reply is sent byte for byte, so each odd spacing, fold and bare CR reaches the parser as
// written. The expected list is an ordered vector of pairs, so the test fails if a field is moved,
// merged with its duplicate or changed in case.
TEST(ResponseHeaders, FieldsInOrderWithDuplicatesNamesAsSentAndValuesTrimmed) {
  Server server(
      Raw("HTTP/1.1 200 OK\r\n"
          "Content-Length: 2\r\n"
          "Set-Cookie: a=1\r\n"
          "X-Mixed-CASE: v\r\n"
          "set-cookie: b=2\r\n"
          "X-Empty:\r\n"
          "X-Blank: \t \r\n"
          "X-Padded:  padded \t value\t \r\n"
          "X-Colon: a: b\r\n"
          "X-Fold: a\r\n"
          "  b\r\n"
          "\tc\r\n"
          "X-Fold-Empty:\r\n"
          " folded\r\n"
          "X-Cr: a\rb\r\n"
          "X-Cr-Ends: \ra\r\r\n"
          "X-Z: z\r\n"
          "Connection: close\r\n"
          "\r\n"
          "ok"));
  orvex::Curl client;
  // Bounds the get, so a reply that never completes ends as a failed expectation instead of a
  // hang.
  client.timeout(kSafetyMs);
  EXPECT_EQ(client.get(server.url()), "ok");
  // A bare CR is read as the SP it stands for (RFC 9112).
  const Fields expected = {{"Content-Length", "2"},
                           {"Set-Cookie", "a=1"},
                           {"X-Mixed-CASE", "v"},
                           {"set-cookie", "b=2"},
                           {"X-Empty", ""},
                           {"X-Blank", ""},
                           {"X-Padded", "padded \t value"},
                           {"X-Colon", "a: b"},
                           {"X-Fold", "a b c"},
                           {"X-Fold-Empty", "folded"},
                           {"X-Cr", "a b"},
                           {"X-Cr-Ends", "a"},
                           {"X-Z", "z"},
                           {"Connection", "close"}};
  // Only the ends of a value are trimmed: "  padded \t value\t " keeps its inner space and tab.
  // Each folded line joins with one space whatever its indent, so "a", "  b" and "\tc" give "a b
  // c", while a fold after an empty value adds no leading space.
  EXPECT_EQ(client.lastheaders(), expected);

  // Lookups ignore the case of the name, although the list above keeps each name as it was sent.
  EXPECT_EQ(client.lastheader("SET-COOKIE"), "a=1");  // the first of the two
  EXPECT_EQ(client.lastheader("x-mixed-case"), "v");
  EXPECT_EQ(client.lastheader("x-z"), "z");  // both ends of the alphabet
  EXPECT_EQ(client.lastheader("X-FOLD-EMPTY"), "folded");
  // The optional tells an empty field from an absent one: comparing with a plain empty string
  // would not show that distinction as clearly as the nullopt expected next.
  EXPECT_EQ(client.lastheader("X-Empty"), std::optional<std::string>(""));  // there, and empty
  EXPECT_EQ(client.lastheader("X-Absent"), std::nullopt);
  // The name asked for is not trimmed, so a trailing space makes it match nothing.
  EXPECT_EQ(client.lastheader("X-Empty "), std::nullopt);
  EXPECT_EQ(client.lastheader(""), std::nullopt);
}

TEST(ResponseHeaders, OnlyTheFinalResponsesHeadCounts) {
  // One raw byte stream, which may hold several heads, and what a single get must report for it.
  struct Case {
    const char* name;
    std::string raw;
    std::string body;
    long status;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {"after 100 Continue and 103 Early Hints",
       "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Final: yes\r\n\r\nbody",
       "body",
       200,
       {{"Content-Length", "4"}, {"X-Final", "yes"}}},
      {"a redirect, not followed",
       "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved",
       "moved",
       302,
       {{"Location", "/elsewhere"}, {"Content-Length", "5"}}},
      {"trailers after a chunked body left out",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Trail\r\n\r\n"
       "4\r\nbody\r\n0\r\nX-Trail: t\r\n\r\n",
       "body",
       200,
       {{"Transfer-Encoding", "chunked"}, {"Trailer", "X-Trail"}}},
      // A head begins only where libcurl begins one: a line that looks like
      // a status line anywhere else is a field or a trailer.
      {"a trailer that looks like a status line",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nbody\r\n0\r\nHTTP/1.1 200 OK: x\r\nContent-Type: evil/injected\r\n\r\n",
       "body",
       200,
       {{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}}},
      {"a field that looks like a 1xx status line",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nHTTP/1.1 100 Continue: x\r\nX-After: 1\r\n\r\nbody",
       "body",
       200,
       {{"Content-Length", "4"}, {"HTTP/1.1 100 Continue", "x"}, {"X-After", "1"}}},
      {"a field that looks like a final status line",
       "HTTP/1.1 200 OK\r\nX-Before: 1\r\nHTTP/1.1 204 Fake: x\r\nContent-Length: 4\r\n\r\nbody",
       "body",
       200,
       {{"X-Before", "1"}, {"HTTP/1.1 204 Fake", "x"}, {"Content-Length", "4"}}},
      // libcurl takes it (as a 200, the code it gives a status line it cannot read).
      {"a status line in lower case",
       "http/1.1 404 Not Found\r\nContent-Length: 4\r\nX-Lower: 1\r\n\r\nbody",
       "body",
       200,
       {{"Content-Length", "4"}, {"X-Lower", "1"}}},
      // libcurl ends a head at any line that starts with CR.
      {"a line starting with CR ends the head",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\n\rX-B: 2\r\nbody",
       "body",
       200,
       {{"X-A", "1"}, {"Connection", "close"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and a new client for each case, so no field or status can carry over from the
    // case before.
    Server server(Raw(c.raw));
    orvex::Curl client;
    client.timeout(kSafetyMs);
    EXPECT_EQ(client.get(server.url()), c.body);
    // The HTTP status does not decide the result: the unfollowed 302 is a successful transfer too,
    // with its body returned.
    EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
    EXPECT_EQ(client.laststatus(), c.status);
    EXPECT_EQ(client.lastheaders(), c.fields);
  }
}

// Printable bytes, 'a' first, in a period of 26: an endless body of 26 * k
// of them reads as one long run.
std::string Letters(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

TEST(CurlMaxBody, CapKeepsWhatFitsAndSaysWhyItStopped) {
  constexpr std::size_t kCap = 100;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    std::string raw;
    std::size_t kept;  // the body is the first `kept` bytes of Letters()
    CURLcode code;
  };
  const std::vector<Case> cases = {
      {"exactly the cap, with its length", ok + "Content-Length: 100\r\n\r\n" + Letters(100), 100, CURLE_OK},
      {"exactly the cap, until the connection ends", ok + "\r\n" + Letters(100), 100, CURLE_OK},
      {"one byte over, until the connection ends", ok + "\r\n" + Letters(101), 100, CURLE_FILESIZE_EXCEEDED},
      {"one byte over, in chunks",
       ok + "Transfer-Encoding: chunked\r\n\r\n40\r\n" + Letters(101).substr(0, 64) + "\r\n25\r\n" +
           Letters(101).substr(64) + "\r\n0\r\n\r\n",
       100, CURLE_FILESIZE_EXCEEDED},
      // Its length says it cannot fit: stopped before any of the body.
      {"one byte over, with its length", ok + "Content-Length: 101\r\n\r\n" + Letters(101), 0,
       CURLE_FILESIZE_EXCEEDED},
      {"a length over the cap, and fewer bytes sent", ok + "Content-Length: 1000\r\n\r\n" + Letters(10), 0,
       CURLE_FILESIZE_EXCEEDED},
      // libcurl reads no further than the length says.
      {"a length under the cap, and more bytes sent", ok + "Content-Length: 10\r\n\r\n" + Letters(500), 10,
       CURLE_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(Raw(c.raw));
    orvex::Curl client;
    client.timeout(kSafetyMs);
    EXPECT_EQ(&client.maxbody(kCap), &client);
    const std::string got = client.get(server.url());
    EXPECT_EQ(client.lastresult(), c.code) << client.lasterror();
    EXPECT_EQ(got, Letters(c.kept));
    EXPECT_EQ(client.laststatus(), 200);
    if (c.code == CURLE_FILESIZE_EXCEEDED) {
      EXPECT_EQ(client.lasterror(), curl_easy_strerror(CURLE_FILESIZE_EXCEEDED));
    }
  }
}

TEST(CurlMaxBody, NoCapByDefaultAndZeroLiftsIt) {
  Server server(Raw("HTTP/1.1 200 OK\r\n\r\n" + Letters(1 << 20)));
  orvex::Curl client;
  client.timeout(kSafetyMs);
  EXPECT_EQ(client.get(server.url()).size(), std::size_t{1} << 20);
  EXPECT_EQ(client.lastresult(), CURLE_OK);
  client.maxbody(1);
  EXPECT_EQ(client.get(server.url()), "a");
  EXPECT_EQ(client.lastresult(), CURLE_FILESIZE_EXCEEDED);
  client.maxbody(0);
  EXPECT_EQ(client.get(server.url()), Letters(1 << 20));
  EXPECT_EQ(client.lastresult(), CURLE_OK);
}

// An endless body and no time limit: only the cap ends the get. Should it
// not, the server is stopped after 20 s, so the test still ends (and fails).
TEST(CurlMaxBody, EndlessBodyStopsAtTheCap) {
  Reply endless;
  endless.action = Reply::Action::kEndless;
  endless.body = Letters(26 * 1000);
  Server server(endless);
  constexpr std::size_t kCap = 4 << 20;
  orvex::Curl client;
  client.maxbody(kCap);
  auto got = std::async(std::launch::async, [&] { return client.get(server.url()); });
  if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the cap did not stop an endless body";
    server.stop();
  }
  const std::string body = got.get();
  EXPECT_EQ(client.lastresult(), CURLE_FILESIZE_EXCEEDED) << client.lasterror();
  EXPECT_EQ(body.size(), kCap);
  EXPECT_TRUE(body == Letters(kCap));
}

}  // namespace
