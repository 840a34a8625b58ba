// What get does when libcurl refuses one of its options. The fault shim
// makes curl_easy_setopt answer a code of the test's choosing for one
// option, as a libcurl older than its headers, or one out of memory, would.

#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "shim/faults.hpp"
#include "testworld/server.hpp"

namespace {

using orvex_test::Answer;
using orvex_test::kSafetyMs;
using orvex_test::Server;
using orvex_test::faults::Refusal;

TEST(CurlOptions, ARefusedOptionEndsTheGetBeforeAnythingIsSent) {
  Server server(Answer("body"));
  struct Case {
    const char* name;
    CURLoption option;
    CURLcode code;
    bool reuse = false;  // set only with reuse on
  };
  const std::vector<Case> cases = {
      {"the URL, when libcurl has no memory to copy it", CURLOPT_URL, CURLE_OUT_OF_MEMORY},
      {"the header lines", CURLOPT_HTTPHEADER, CURLE_OUT_OF_MEMORY},
      {"the user agent, over libcurl's length limit", CURLOPT_USERAGENT, CURLE_BAD_FUNCTION_ARGUMENT},
      {"the time limit", CURLOPT_TIMEOUT_MS, CURLE_BAD_FUNCTION_ARGUMENT},
      {"the write function", CURLOPT_WRITEFUNCTION, CURLE_UNKNOWN_OPTION},
      {"the write target", CURLOPT_WRITEDATA, CURLE_UNKNOWN_OPTION},
      {"the quick exit", CURLOPT_QUICK_EXIT, CURLE_UNKNOWN_OPTION},
      {"the scheme restriction", CURLOPT_PROTOCOLS_STR, CURLE_BAD_FUNCTION_ARGUMENT},
      {"no signals", CURLOPT_NOSIGNAL, CURLE_UNKNOWN_OPTION},
      {"no TLS session cache without reuse", CURLOPT_SSL_SESSIONID_CACHE, CURLE_UNKNOWN_OPTION},
      {"the share of sessions and names", CURLOPT_SHARE, CURLE_OUT_OF_MEMORY, true},
      {"the check of a kept connection", CURLOPT_PREREQFUNCTION, CURLE_UNKNOWN_OPTION, true},
      {"its data", CURLOPT_PREREQDATA, CURLE_UNKNOWN_OPTION, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::Curl client;
    client.timeout(kSafetyMs);
    client.reuse(c.reuse);
    client.header("X-Id", "7").useragent("options/1");
    // A good get first: neither its code nor its status may be left over.
    ASSERT_EQ(client.get(server.url()), "body");
    ASSERT_EQ(client.laststatus(), 200);
    ASSERT_TRUE(server.wait_ended(server.accepted()));
    const std::size_t before = server.accepted();
    {
      const Refusal refusal(c.option, c.code);
      EXPECT_EQ(client.get(server.url()), "");
      EXPECT_EQ(client.lastresult(), c.code) << curl_easy_strerror(client.lastresult());
      EXPECT_EQ(client.laststatus(), 0);
    }
    EXPECT_EQ(server.accepted(), before) << "a get with a refused option connected";
    EXPECT_EQ(client.get(server.url()), "body");
    EXPECT_EQ(client.lastresult(), CURLE_OK);
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the bit mask is the old form on purpose
constexpr CURLoption kProtocolsMask = CURLOPT_PROTOCOLS;
#pragma GCC diagnostic pop

TEST(CurlOptions, AnOlderLibcurlRestrictsSchemesByTheBitMaskOrNotAtAll) {
  Server server(Answer("body"));
  const std::string port = std::to_string(server.port());
  orvex::Curl client;
  client.timeout(kSafetyMs);
  {
    // The text form unknown: the bit mask keeps file: and ftp: out.
    const Refusal unknown(CURLOPT_PROTOCOLS_STR, CURLE_UNKNOWN_OPTION);
    EXPECT_EQ(client.get(server.url()), "body");
    EXPECT_EQ(client.lastresult(), CURLE_OK);
    for (const std::string& url : {std::string("file:///etc/hostname"), "ftp://127.0.0.1:" + port + "/"}) {
      SCOPED_TRACE(url);
      EXPECT_EQ(client.get(url), "");
      EXPECT_EQ(client.lastresult(), CURLE_UNSUPPORTED_PROTOCOL) << curl_easy_strerror(client.lastresult());
    }
    ASSERT_TRUE(server.wait_ended(server.accepted()));
    EXPECT_EQ(server.accepted(), 1U) << "the ftp: URL reached the server";

    // Neither form known: no restriction can be set, so nothing is fetched.
    const Refusal mask(kProtocolsMask, CURLE_UNKNOWN_OPTION);
    EXPECT_EQ(client.get(server.url()), "");
    EXPECT_EQ(client.lastresult(), CURLE_UNKNOWN_OPTION);
    EXPECT_EQ(client.get("file:///etc/hostname"), "");
    EXPECT_EQ(client.lastresult(), CURLE_UNKNOWN_OPTION);
  }
  EXPECT_EQ(server.accepted(), 1U);
  EXPECT_EQ(client.get(server.url()), "body");
}

// Of two options refused with different codes, the one set first decides
// the get's code, whichever of the two the table names first.
TEST(CurlOptions, OfTwoRefusedOptionsTheFirstSetGivesTheCode) {
  Server server(Answer("body"));
  struct Case {
    const char* name;
    CURLoption first;  // set before `later` by every get
    CURLcode first_code;
    CURLoption later;
    CURLcode later_code;
  };
  const std::vector<Case> cases = {
      {"the URL, then no signals", CURLOPT_URL, CURLE_OUT_OF_MEMORY, CURLOPT_NOSIGNAL, CURLE_UNKNOWN_OPTION},
      {"the time limit, then the write function", CURLOPT_TIMEOUT_MS, CURLE_BAD_FUNCTION_ARGUMENT,
       CURLOPT_WRITEFUNCTION, CURLE_UNKNOWN_OPTION},
      {"the user agent, then the check of a kept connection", CURLOPT_USERAGENT, CURLE_BAD_FUNCTION_ARGUMENT,
       CURLOPT_PREREQFUNCTION, CURLE_OUT_OF_MEMORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::Curl client;
    client.timeout(kSafetyMs);
    client.useragent("options/1");
    {
      const Refusal later(c.later, c.later_code);
      const Refusal first(c.first, c.first_code);
      EXPECT_EQ(client.get(server.url()), "");
      EXPECT_EQ(client.lastresult(), c.first_code) << curl_easy_strerror(client.lastresult());
    }
    EXPECT_EQ(server.accepted(), 0U) << "a get with refused options connected";
  }
}

// A get whose first try, handed a stale kept connection, used up its time
// limit (here: a machine that stalls as the first try is set up) makes its
// second try with what is left, at least 1 ms: never with no limit, nor with
// one of 0 or less, which libcurl reads as none.
TEST(CurlOptions, TheSecondTryOfAGetThatUsedUpItsLimitHasAMillisecondLeft) {
  using std::chrono::milliseconds;
  orvex_test::Reply first = orvex_test::KeptOpen("first");
  first.unasked = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Stale: 1\r\n\r\nSTALE";
  first.unasked_after = milliseconds(20);
  Server server(Server::Script([&](std::size_t connection) {
    return connection == 0 ? first : orvex_test::KeptOpen("on a new connection");
  }));
  orvex::Curl client;
  client.reuse(true).timeout(kSafetyMs);
  ASSERT_EQ(client.get(server.url("/one")), "first");
  for (int i = 0; i < 300 && server.timings()[0].unasked == orvex_test::Timing::Clock::time_point{}; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_NE(server.timings()[0].unasked, orvex_test::Timing::Clock::time_point{});
  constexpr long kLimit = 100;
  client.timeout(kLimit);
  orvex_test::faults::record(CURLOPT_TIMEOUT_MS, CURLOPT_PREREQFUNCTION, 2 * kLimit);
  client.get(server.url("/two"));
  const std::vector<long> limits = orvex_test::faults::recorded();
  orvex_test::faults::record(CURLOPT_LASTENTRY);
  EXPECT_EQ(limits, (std::vector<long>{kLimit, 1})) << "the first try's limit, then the second's";
  EXPECT_TRUE(client.lastresult() == CURLE_OK || client.lastresult() == CURLE_OPERATION_TIMEDOUT)
      << client.lasterror();
}

}  // namespace
