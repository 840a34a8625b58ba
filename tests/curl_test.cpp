// orvex::Curl against the scripted loopback server: what goes on the wire and
// what comes back.

#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "testworld/server.hpp"

namespace {

using orvex_test::Answer;
using orvex_test::kSafetyMs;
using orvex_test::Reply;
using orvex_test::Server;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string AllBytes(std::size_t repeat) {
  std::string bytes;
  for (std::size_t i = 0; i < repeat; ++i) {
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

TEST(CurlGet, NewObjectSendsOnlyTheBareRequest) {
  Server server(Answer("hello"));
  orvex::Curl client;
  EXPECT_EQ(client.lastresult(), CURLE_OK);
  EXPECT_EQ(client.get(server.url("/api/users/2")), "hello");
  EXPECT_EQ(client.lastresult(), CURLE_OK);
  ASSERT_TRUE(server.wait_ended(1));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  // No User-Agent, no extra header: only what libcurl itself must send.
  EXPECT_EQ(requests[0], "GET /api/users/2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nAccept: */*\r\n\r\n");
}

TEST(CurlGet, WorksOverIpv6Loopback) {
  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>(Answer("six"), std::nullopt, "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  orvex::Curl client;
  client.timeout(kSafetyMs);
  EXPECT_EQ(client.get(server->url("/")), "six");
  EXPECT_EQ(client.lastresult(), CURLE_OK);
}

TEST(CurlGet, BodyComesBackByteExact) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t piece;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"every byte value, NUL included", AllBytes(4), 0},
      {"in 7-byte pieces", AllBytes(3), 7},
      {"1 MiB at once", AllBytes(4096), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Answer(c.body);
    reply.piece = c.piece;
    Server server(reply);
    orvex::Curl client;
    client.timeout(kSafetyMs);
    const std::string got = client.get(server.url());
    EXPECT_EQ(client.lastresult(), CURLE_OK);
    EXPECT_EQ(got.size(), c.body.size());
    EXPECT_TRUE(got == c.body);
  }
}

TEST(CurlGet, HttpErrorStatusIsReturnedWithItsBody) {
  for (const int status : {404, 500}) {
    SCOPED_TRACE(status);
    const std::string body = "error page " + std::to_string(status);
    Server server(Answer(body, status));
    orvex::Curl client;
    client.timeout(kSafetyMs);
    EXPECT_EQ(client.get(server.url()), body);
    EXPECT_EQ(client.lastresult(), CURLE_OK);
  }
}

TEST(CurlStatus, LastStatusIsTheResponseCodeOrZero) {
  Server server(Server::Script([](std::size_t i) {
    Reply r = Answer("page", i == 0 ? 200 : 404);
    if (i == 2) r.action = Reply::Action::kSilent;
    return r;
  }));
  orvex::Curl client;
  EXPECT_EQ(client.laststatus(), 0);
  client.timeout(kSafetyMs);
  EXPECT_EQ(client.get(server.url()), "page");
  EXPECT_EQ(client.laststatus(), 200);
  EXPECT_EQ(client.get(server.url()), "page");
  EXPECT_EQ(client.laststatus(), 404);
  // No answer at all: 0, not the 404 of the get before.
  client.timeout(200);
  EXPECT_EQ(client.get(server.url()), "");
  EXPECT_EQ(client.lastresult(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(client.laststatus(), 0);
  EXPECT_EQ(client.get(""), "");
  EXPECT_EQ(client.laststatus(), 0);
}

TEST(CurlGet, RedirectIsNotFollowed) {
  Reply redirect = Answer("moved");
  redirect.status = 302;
  redirect.headers = "Location: /elsewhere\r\n";
  Server server(redirect);
  orvex::Curl client;
  client.timeout(kSafetyMs);
  EXPECT_EQ(client.get(server.url()), "moved");
  EXPECT_EQ(client.lastresult(), CURLE_OK);
  EXPECT_EQ(client.laststatus(), 302);
  ASSERT_TRUE(server.wait_ended(1));
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST(CurlGet, SuccessiveGetsEachReturnTheirOwnBody) {
  Server server(Server::Script([](std::size_t i) { return Answer(i == 0 ? "first, longer" : "second"); }));
  orvex::Curl client;
  client.timeout(kSafetyMs);
  const std::string first = client.get(server.url());
  const std::string second = client.get(server.url());
  EXPECT_EQ(first, "first, longer");
  EXPECT_EQ(second, "second");
  // A fresh handle each time: nothing is reused, not even the connection.
  ASSERT_TRUE(server.wait_ended(2));
  EXPECT_EQ(server.requests().size(), 2U);
}

TEST(CurlTimeout, OneMillisecondFailsFast) {
  Reply late = Answer("too late");
  late.delay = milliseconds(3000);
  Server server(late);
  orvex::Curl client;
  client.timeout(1);
  const auto start = Clock::now();
  EXPECT_EQ(client.get(server.url()), "");
  const auto took = Clock::now() - start;
  EXPECT_EQ(client.lastresult(), CURLE_OPERATION_TIMEDOUT);
  // 1 ms, not 1 s: generous, but far below the server's delay.
  EXPECT_LT(took, milliseconds(900));
}

TEST(CurlTimeout, LimitCutsADrippingBodyShortAndKeepsThePrefix) {
  Reply drip = Answer(std::string(64, 'x'));
  drip.piece = 4;
  drip.gap = milliseconds(100);
  Server server(drip);
  orvex::Curl client;
  client.timeout(350);
  const std::string got = client.get(server.url());
  EXPECT_EQ(client.lastresult(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_GT(got.size(), 0U);
  EXPECT_LT(got.size(), 64U);
  EXPECT_EQ(got, std::string(got.size(), 'x'));
}

TEST(CurlTimeout, ZeroNegativeAndHugeLimitsDoNotCutATransfer) {
  Reply slow = Answer("slow but whole");
  slow.delay = milliseconds(200);
  Server server(slow);
  for (const std::int64_t limit :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(limit);
    orvex::Curl client;
    client.timeout(1);  // replaced by the limit under test
    client.timeout(limit);
    EXPECT_EQ(client.get(server.url()), "slow but whole");
    EXPECT_EQ(client.lastresult(), CURLE_OK);
  }
}

TEST(CurlFailure, RejectedUrlsGiveAnEmptyBodyAndACode) {
  Server server(Answer("must not be fetched"));
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    CURLcode code;
  };
  const std::vector<Case> cases = {
      {"", CURLE_URL_MALFORMAT},
      // Cut at the NUL, this would be a valid URL of our server.
      {server.url("/a") + std::string(1, '\0') + "b", CURLE_URL_MALFORMAT},
      {"file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
      {"ftp://127.0.0.1:" + port + "/", CURLE_UNSUPPORTED_PROTOCOL},
      {"dict://127.0.0.1:" + port + "/d:x", CURLE_UNSUPPORTED_PROTOCOL},
      {"gopher://127.0.0.1:" + port + "/", CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    orvex::Curl client;
    client.timeout(kSafetyMs);
    EXPECT_EQ(client.get(c.url), "");
    EXPECT_EQ(client.lastresult(), c.code) << curl_easy_strerror(client.lastresult());
  }
  EXPECT_TRUE(server.requests().empty()) << "a refused URL reached the server";
}

TEST(CurlFailure, AFailureAfterASuccessEmptiesTheBodyAndSetsTheCode) {
  Server server(Answer("fine"));
  orvex::Curl client;
  client.timeout(kSafetyMs);
  EXPECT_EQ(client.get(server.url()), "fine");
  EXPECT_EQ(client.get(""), "");
  EXPECT_EQ(client.lastresult(), CURLE_URL_MALFORMAT);
  EXPECT_EQ(client.get(server.url()), "fine");
  EXPECT_EQ(client.lastresult(), CURLE_OK);
  // Refused before libcurl sees it: the 200 of the get before is not left.
  EXPECT_EQ(client.get(server.url("/a") + std::string(1, '\0')), "");
  EXPECT_EQ(client.lastresult(), CURLE_URL_MALFORMAT);
  EXPECT_EQ(client.laststatus(), 0);
}

TEST(CurlValue, CopyKeepsSettingsAndMoveLeavesANewObject) {
  Reply late = Answer("late");
  late.delay = milliseconds(300);
  Server server(late);

  orvex::Curl limited;
  limited.timeout(50);
  orvex::Curl copy(limited);
  EXPECT_EQ(copy.get(server.url()), "");
  EXPECT_EQ(copy.lastresult(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(limited.lastresult(), CURLE_OK) << "the copy's transfer changed its source";

  orvex::Curl assigned;
  assigned = copy;
  EXPECT_EQ(assigned.lastresult(), CURLE_OPERATION_TIMEDOUT);

  orvex::Curl moved(std::move(copy));
  EXPECT_EQ(moved.lastresult(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(moved.get(server.url()), "");  // still limited to 50 ms
  // The moved-from object is a new one: no limit, CURLE_OK, and usable.
  EXPECT_EQ(copy.lastresult(), CURLE_OK);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(copy.get(server.url()), "late");

  orvex::Curl target;
  target = std::move(moved);
  EXPECT_EQ(target.lastresult(), CURLE_OPERATION_TIMEDOUT);
  orvex::Curl& same = target;
  target = std::move(same);  // self-move leaves it whole
  EXPECT_EQ(target.get(server.url()), "");
  EXPECT_EQ(target.lastresult(), CURLE_OPERATION_TIMEDOUT);
}

}  // namespace
