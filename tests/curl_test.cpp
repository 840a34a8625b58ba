// orvex::Curl against the scripted loopback server: what goes on the wire and
// what comes back.

#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <cctype>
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

// No Accept-Encoding is ever sent, so nothing is decoded: a compressed body
// a server sends unasked comes back as the bytes sent, with the header that
// says what they are.
TEST(CurlGet, ACompressedBodySentUnaskedComesBackAsSent) {
  // {"data":{"id":2}} through gzip -9 -n: a valid stream, which libcurl
  // would inflate if it had asked for it.
  const unsigned char bytes[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab, 0x56, 0x4a,
                                 0x49, 0x2c, 0x49, 0x54, 0xb2, 0xaa, 0x56, 0xca, 0x4c, 0x51, 0xb2, 0x32, 0xaa,
                                 0xad, 0x05, 0x00, 0xbb, 0x0a, 0xf6, 0xca, 0x11, 0x00, 0x00, 0x00};
  const std::string gzipped(reinterpret_cast<const char*>(bytes), sizeof bytes);
  Reply reply = Answer(gzipped);
  reply.headers = "Content-Encoding: gzip\r\n";
  Server server(reply);
  orvex::Curl client;
  client.timeout(kSafetyMs);
  const std::string got = client.get(server.url());
  EXPECT_EQ(client.lastresult(), CURLE_OK);
  EXPECT_EQ(got.size(), gzipped.size());
  EXPECT_TRUE(got == gzipped);
  EXPECT_EQ(client.lastheader("content-encoding"), "gzip");
  ASSERT_TRUE(server.wait_ended(1));
  std::string request = server.requests().at(0);
  for (char& c : request) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(request.find("accept-encoding"), std::string::npos) << request;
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

// Every part of the state goes with a copy or a move: the code, status,
// fields and error text of the last get (one that failed after a 200 head),
// and the body cap, seen on the next get. The assigned-to objects are in use,
// with a state of their own to lose; a moved-from object acts new.
TEST(CurlValue, CopiesAndMovesCarryTheWholeState) {
  const auto raw = [](std::string bytes) {
    Reply r;
    r.raw = std::move(bytes);
    return r;
  };
  // Both cut short by the server's close, so libcurl names what is missing.
  Server partial(raw("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nX-Source: s\r\n\r\nabc"));
  Server other(raw("HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\nX-Target: t\r\n\r\nde"));
  const std::string twenty = "abcdefghijklmnopqrst";
  Server longer(raw("HTTP/1.1 200 OK\r\n\r\n" + twenty));
  constexpr std::size_t kCap = 8;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields source_fields = {{"Content-Length", "6"}, {"X-Source", "s"}};

  const auto source = [&] {
    auto made = std::make_unique<orvex::Curl>();
    made->timeout(kSafetyMs);
    made->maxbody(kCap);
    EXPECT_EQ(made->get(partial.url()), "abc");
    return made;
  };
  const auto in_use = [&] {
    auto made = std::make_unique<orvex::Curl>();
    made->timeout(kSafetyMs);
    EXPECT_EQ(made->get(other.url()), "de");
    EXPECT_EQ(made->lastresult(), CURLE_PARTIAL_FILE);
    return made;
  };
  std::string source_error;
  {
    const auto first = source();
    EXPECT_EQ(first->lastresult(), CURLE_PARTIAL_FILE);
    EXPECT_EQ(first->laststatus(), 200);
    EXPECT_EQ(first->lastheaders(), source_fields);
    source_error = first->lasterror();
    // libcurl's own words, not the code's general text, and not the target's.
    EXPECT_NE(source_error, curl_easy_strerror(CURLE_PARTIAL_FILE));
    EXPECT_NE(source_error, in_use()->lasterror());
  }

  enum class How { kCopyConstruct, kCopyAssign, kMoveConstruct, kMoveAssign };
  for (const How how : {How::kCopyConstruct, How::kCopyAssign, How::kMoveConstruct, How::kMoveAssign}) {
    const bool move = how == How::kMoveConstruct || how == How::kMoveAssign;
    SCOPED_TRACE(how == How::kCopyConstruct   ? "copy construction"
                 : how == How::kCopyAssign    ? "copy assignment onto an object in use"
                 : how == How::kMoveConstruct ? "move construction"
                                              : "move assignment onto an object in use");
    const auto from = source();
    std::unique_ptr<orvex::Curl> to;
    switch (how) {
      case How::kCopyConstruct:
        to = std::make_unique<orvex::Curl>(*from);
        break;
      case How::kMoveConstruct:
        to = std::make_unique<orvex::Curl>(std::move(*from));
        break;
      case How::kCopyAssign:
        to = in_use();
        *to = *from;
        break;
      case How::kMoveAssign:
        to = in_use();
        *to = std::move(*from);
        break;
    }
    // The last get's report, and, for a copy, the source's still.
    for (orvex::Curl* const holder : {to.get(), move ? nullptr : from.get()}) {
      if (holder == nullptr) continue;
      SCOPED_TRACE(holder == to.get() ? "the new object" : "the source");
      EXPECT_EQ(holder->lastresult(), CURLE_PARTIAL_FILE);
      EXPECT_EQ(holder->laststatus(), 200);
      EXPECT_EQ(holder->lastheaders(), source_fields);
      EXPECT_EQ(holder->lasterror(), source_error);
    }
    if (move) {
      // NOLINTBEGIN(bugprone-use-after-move): left as a new object
      EXPECT_EQ(from->lastresult(), CURLE_OK);
      EXPECT_EQ(from->laststatus(), 0);
      EXPECT_TRUE(from->lastheaders().empty());
      EXPECT_EQ(from->lasterror(), "");
      EXPECT_EQ(from->get(longer.url()), twenty) << "the moved-from object kept a cap";
      EXPECT_EQ(from->lastresult(), CURLE_OK);
      // NOLINTEND(bugprone-use-after-move)
    }
    // The cap holds on the next get.
    EXPECT_EQ(to->get(longer.url()), twenty.substr(0, kCap));
    EXPECT_EQ(to->lastresult(), CURLE_FILESIZE_EXCEEDED);
    EXPECT_EQ(to->laststatus(), 200);
    if (!move) {
      EXPECT_EQ(from->lastresult(), CURLE_PARTIAL_FILE) << "the copy's get changed its source";
      EXPECT_EQ(from->get(longer.url()), twenty.substr(0, kCap));
    }
  }
}

}  // namespace
