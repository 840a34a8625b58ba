// Connection reuse, seen from the server: how many connections it accepted,
// and the exact bytes of every request on each.

#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "testworld/h2peer.hpp"
#include "testworld/server.hpp"
#include "trusting_child.hpp"

namespace {

using orvex_test::Binary;
using orvex_test::KeptOpen;
using orvex_test::kSafetyMs;
using orvex_test::Reply;
using orvex_test::Requests;
using orvex_test::Server;
using orvex_test::Serving;
using std::chrono::milliseconds;

TEST(CurlReuse, GetsShareOneConnectionOnlyWhileReuseIsOn) {
  const std::vector<std::string> bodies = {Binary(1 << 20, 7), "second", ""};
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
    Server server(Serving(bodies));
    orvex::Curl client;
    client.timeout(kSafetyMs);
    client.reuse(reuse);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const std::string got = client.get(server.url("/" + std::to_string(i)));
      EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
      // Each fresh connection is answered from the start of the list.
      const std::string& sent = reuse ? bodies[i] : bodies[0];
      EXPECT_EQ(got.size(), sent.size());
      EXPECT_TRUE(got == sent) << "get " << i;
    }
    client = orvex::Curl();  // closes a kept connection
    ASSERT_TRUE(server.wait_ended(reuse ? 1 : 3));
    const auto records = server.requests();
    ASSERT_EQ(records.size(), reuse ? 1U : 3U);
    std::vector<std::string> all;
    for (const auto& record : records) {
      for (const auto& request : Requests(record)) all.push_back(request);
    }
    ASSERT_EQ(all.size(), 3U);
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i], "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(server.port()) + "\r\nAccept: */*\r\n\r\n");
    }
  }
}

TEST(CurlReuse, ServerThatClosesGetsANewConnectionEachTime) {
  struct Case {
    const char* name;
    Reply reply;
  };
  Reply closing;
  closing.body = "closed after";
  Reply idle = KeptOpen("closed after");
  idle.idle = milliseconds(0);  // hangs up as soon as the answer is out
  const std::vector<Case> cases = {{"Connection: close", closing}, {"closed while idle", idle}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.reply);
    orvex::Curl client;
    client.timeout(kSafetyMs);
    client.reuse(true);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(client.get(server.url()), "closed after");
      EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
      // The server has hung up before the next get starts.
      ASSERT_TRUE(server.wait_ended(i + 1));
    }
    EXPECT_EQ(server.accepted(), 3U);
  }
}

// Bytes a server sends after a whole response stay on the kept connection;
// the next get, for another path, must not take them for its answer: it
// gets its own, on a new connection. The stale response comes a little
// later (then it waits on the socket), or in the same write as the body.
TEST(CurlReuse, BytesNobodyAskedForNeverAnswerTheNextGet) {
  for (const auto after : {milliseconds(100), milliseconds(0)}) {
    SCOPED_TRACE(after.count() > 0 ? "sent later" : "sent with the body");
    Reply first = KeptOpen("first");
    first.unasked = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Stale: 1\r\n\r\nSTALE";
    first.unasked_after = after;
    first.next.push_back(KeptOpen("stale connection asked again"));
    Server server(Server::Script([&](std::size_t connection) {
      return connection == 0 ? first : KeptOpen("second", 200, "X-Fresh: 1\r\n");
    }));
    orvex::Curl client;
    client.reuse(true).timeout(kSafetyMs);
    EXPECT_EQ(client.get(server.url("/one")), "first");
    // The stale bytes are out before the next get begins.
    for (int i = 0; i < 300 && server.timings()[0].unasked == orvex_test::Timing::Clock::time_point{}; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(client.get(server.url("/two")), "second");
    EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
    EXPECT_EQ(client.lastheader("X-Stale"), std::nullopt);
    EXPECT_EQ(client.lastheader("X-Fresh"), "1");
    client.reuse(false);
    ASSERT_TRUE(server.wait_ended(2));
    const auto records = server.requests();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(Requests(records[0]).size(), 1U) << "the second get went out on the stale connection";
    EXPECT_EQ(Requests(records[1]).size(), 1U);
  }
}

// What each get reports is checked by CurlLastGet's table, with reuse too.
TEST(CurlReuse, EachGetSendsItsOwnSettings) {
  Reply first = KeptOpen("first body, longer", 200, "X-One: 1\r\n");
  first.next.push_back(KeptOpen("second", 404, "X-Two: 2\r\n"));
  Reply slow = KeptOpen("too late");
  slow.delay = milliseconds(1000);
  first.next.push_back(slow);
  Server server(Server::Script([&](std::size_t connection) {
    return connection == 0 ? first : KeptOpen("fourth", 200, "X-Four: 4\r\n");
  }));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";

  orvex::Curl client;
  client.reuse(true).timeout(kSafetyMs);
  client.header("X-A", "1").useragent("first/1");
  EXPECT_EQ(client.get(server.url()), "first body, longer");

  client.clearheader().useragent("second/2");
  EXPECT_EQ(client.get(server.url()), "second");

  // A limit set between two gets holds for the next one.
  client.timeout(200);
  client.clearuseragent();
  EXPECT_EQ(client.get(server.url()), "");
  EXPECT_EQ(client.lastresult(), CURLE_OPERATION_TIMEDOUT);

  // The timed-out connection is not used again.
  client.timeout(kSafetyMs);
  EXPECT_EQ(client.get(server.url()), "fourth");
  EXPECT_EQ(client.lastresult(), CURLE_OK);

  client.reuse(false);
  ASSERT_TRUE(server.wait_ended(2));
  const auto records = server.requests();
  ASSERT_EQ(records.size(), 2U) << "the timed-out connection was used again";
  const auto kept = Requests(records[0]);
  ASSERT_EQ(kept.size(), 3U) << records[0];
  EXPECT_EQ(kept[0], "GET / HTTP/1.1\r\n" + host + "User-Agent: first/1\r\nAccept: */*\r\nX-A: 1\r\n\r\n");
  EXPECT_EQ(kept[1], "GET / HTTP/1.1\r\n" + host + "User-Agent: second/2\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(kept[2], "GET / HTTP/1.1\r\n" + host + "Accept: */*\r\n\r\n");
  EXPECT_EQ(records[1], "GET / HTTP/1.1\r\n" + host + "Accept: */*\r\n\r\n");
}

TEST(CurlReuse, TurningReuseOffOrEndingTheObjectClosesTheConnection) {
  Server server(KeptOpen("open"));
  orvex::Curl client;
  client.reuse(true).timeout(kSafetyMs);
  EXPECT_EQ(client.get(server.url()), "open");
  EXPECT_FALSE(server.wait_ended(1, milliseconds(200))) << "closed while reuse was on";
  client.reuse(false);
  EXPECT_TRUE(server.wait_ended(1)) << "reuse(false) left the connection open";

  // Off: each get closes its connection when it returns.
  EXPECT_EQ(client.get(server.url()), "open");
  EXPECT_TRUE(server.wait_ended(2));

  {
    orvex::Curl ending;
    ending.reuse(true).timeout(kSafetyMs);
    EXPECT_EQ(ending.get(server.url()), "open");
    EXPECT_FALSE(server.wait_ended(3, milliseconds(200)));
  }
  EXPECT_TRUE(server.wait_ended(3)) << "the destructor left the connection open";
  EXPECT_EQ(server.accepted(), 3U);
}

// The second try, after a stale kept connection, still has a limit: what the
// first left of it. A server that answers the new connection only after the
// limit never gets to answer.
TEST(CurlReuse, TheSecondTryAfterAStaleConnectionKeepsTheLimit) {
  Reply first = KeptOpen("first");
  first.unasked = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Stale: 1\r\n\r\nSTALE";
  first.unasked_after = milliseconds(50);
  first.next.push_back(KeptOpen("stale connection asked again"));
  Reply late = KeptOpen("too late");
  late.delay = milliseconds(3000);
  Server server(Server::Script([&](std::size_t connection) { return connection == 0 ? first : late; }));
  orvex::Curl client;
  client.reuse(true).timeout(kSafetyMs);
  EXPECT_EQ(client.get(server.url("/one")), "first");
  for (int i = 0; i < 300 && server.timings()[0].unasked == orvex_test::Timing::Clock::time_point{}; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  client.timeout(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.get(server.url("/two")), "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(client.lastresult(), CURLE_OPERATION_TIMEDOUT) << client.lasterror();
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, milliseconds(2000)) << "the second try waited past the limit";
  client.reuse(false);
  ASSERT_TRUE(server.wait_ended(2));
  EXPECT_EQ(Requests(server.requests()[0]).size(), 1U) << "the second get went out on the stale connection";
}

// Frames an HTTP/2 server sends between requests, while the kept connection
// is idle (a PING, a WINDOW_UPDATE), are libcurl's to read, not bytes nobody
// asked for: the three gets share one connection. (libcurl 7.88 reads them
// itself as it takes the connection from its cache; one that left them on
// the socket would need the check to let HTTP/2 connections be.)
TEST(CurlReuseOverHttp2, FramesBetweenResponsesLeaveTheConnectionReusable) {
  if (const auto why = orvex_test::SkipTrustingChild()) GTEST_SKIP() << *why;
  std::optional<orvex_test::TrustingNamespace> world;
  if (!orvex_test::InTrustingChild(world)) return;
  const orvex_test::TlsFiles tls = world->tls();
  using Between = orvex_test::H2Peer::Between;
  for (const Between between : {Between::kPing, Between::kWindowUpdate}) {
    SCOPED_TRACE(between == Between::kPing ? "a PING" : "a WINDOW_UPDATE");
    orvex_test::H2Peer peer(tls, between, "over h2");
    const std::string url = "https://localhost:" + std::to_string(peer.port()) + "/";
    orvex::Curl client;
    client.reuse(true).timeout(kSafetyMs);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(client.get(url), "over h2");
      EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
      // The frame is out before the next get begins.
      for (int wait = 0; wait < 300 && peer.sent_between() <= i; ++wait) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      ASSERT_EQ(peer.sent_between(), i + 1);
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(peer.answered(), 3U);
    EXPECT_EQ(peer.accepted(), 1U) << "a kept HTTP/2 connection was taken for stale";
  }
}

}  // namespace
