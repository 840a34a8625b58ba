// The limits within the time limit: silence after the request (stall) and
// setting up a connection (connect), timed against the scripted server.

#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "testworld/certs.hpp"
#include "testworld/files.hpp"
#include "testworld/server.hpp"

namespace {

using orvex_test::kSafetyMs;
using orvex_test::Reply;
using orvex_test::Server;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::int64_t Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// `head` then `body` in pieces of `piece` bytes, `gap` apart.
Reply Dripping(std::string body, std::size_t piece, milliseconds gap) {
  Reply r = orvex_test::Answer(std::move(body));
  r.piece = piece;
  r.gap = gap;
  return r;
}

// A stall limit of 300 ms against answers that go quiet, or never do.
TEST(CurlStall, SilenceAfterTheRequestEndsTheGetAndAFlowingBodyNever) {
  constexpr std::int64_t kStallMs = 300;
  // The server notes the request a little after the client sent it and
  // started its clock; by more on a loaded machine.
  constexpr std::int64_t kLag = 50;
  const std::string twenty = "0123456789abcdefghij";
  Reply silent;
  silent.action = Reply::Action::kSilent;
  struct Case {
    const char* name;
    Reply reply;
    CURLcode code;
    std::string body;
    std::int64_t at_least_ms;  // how long the get takes after the request, at least and at most
    std::int64_t at_most_ms;
  };
  const std::vector<Case> cases = {
      // The head and 10 bytes, then nothing until the server stops.
      {"quiet after 10 bytes", Dripping(twenty, 10, milliseconds(60000)), CURLE_OPERATION_TIMEDOUT,
       twenty.substr(0, 10), kStallMs - kLag, kStallMs + 250},
      {"no byte at all", silent, CURLE_OPERATION_TIMEDOUT, "", kStallMs - kLag, kStallMs + 250},
      // A byte every 100 ms for 1.2 s: never 300 ms without one.
      {"a byte every 100 ms", Dripping("abcdefghijkl", 1, milliseconds(100)), CURLE_OK, "abcdefghijkl", 1100,
       kSafetyMs},
  };
  for (const bool reuse : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reuse ? ", reuse on" : ", reuse off"));
      Server server(c.reply);
      orvex::Curl client;
      client.timeout(kSafetyMs);
      client.reuse(reuse).stalltimeout(kStallMs);
      EXPECT_EQ(client.get(server.url()), c.body);
      const auto end = Clock::now();
      // From the request's arrival: the limit's clock starts once it is sent.
      const auto requested = server.timings().at(0).requested;
      const std::int64_t took = std::chrono::duration_cast<milliseconds>(end - requested).count();
      EXPECT_EQ(client.lastresult(), c.code) << client.lasterror();
      EXPECT_GE(took, c.at_least_ms);
      EXPECT_LE(took, c.at_most_ms);
      if (c.code == CURLE_OPERATION_TIMEDOUT) {
        EXPECT_EQ(client.lasterror(), "No byte of the response came for 300 ms");
      }
    }
  }
}

// Neither limit cuts what it does not limit: 0 turns the stall limit off
// (a 400 ms gap passes), and a connection set up in time is not cut by the
// connect limit later (an answer after 500 ms).
TEST(CurlLimits, EndNothingTheyDoNotLimit) {
  Reply late = orvex_test::Answer("late");
  late.delay = milliseconds(500);
  struct Case {
    const char* name;
    Reply reply;
    void (*set)(orvex::Curl&);
    std::string body;
  };
  const std::vector<Case> cases = {
      {"stall limit 0", Dripping("ab", 1, milliseconds(400)),
       [](orvex::Curl& c) { c.stalltimeout(300).stalltimeout(0); }, "ab"},
      {"connect limit, slow answer", late, [](orvex::Curl& c) { c.connecttimeout(300); }, "late"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.reply);
    orvex::Curl client;
    client.timeout(kSafetyMs);
    c.set(client);
    EXPECT_EQ(client.get(server.url()), c.body);
    EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
  }
}

// A TLS handshake the server never completes ends at the connect limit,
// long before the time limit; so does one that never starts.
TEST(CurlConnect, AHandshakeThatNeverCompletesEndsAtTheConnectLimit) {
  const orvex_test::TempDir dir;
  const orvex_test::TestCerts certs = orvex_test::MakeCerts(dir.path(), "localhost");
  for (const auto action : {Reply::Action::kHandshakeStall, Reply::Action::kStall}) {
    SCOPED_TRACE(action == Reply::Action::kStall ? "no handshake" : "half a handshake");
    Reply reply;
    reply.action = action;
    Server server(reply, orvex_test::TlsFiles{certs.cert, certs.key});
    orvex::Curl client;
    client.timeout(5000);
    client.connecttimeout(300);
    const auto start = Clock::now();
    EXPECT_EQ(client.get(server.url()), "");
    const std::int64_t took = Since(start);
    EXPECT_EQ(client.lastresult(), CURLE_OPERATION_TIMEDOUT) << client.lasterror();
    EXPECT_GE(took, 300);
    EXPECT_LE(took, 800);
    EXPECT_EQ(client.laststatus(), 0);
  }
}

// Header lines count up to 300 KiB in all, the status line and a 1xx head
// included: a response just within it is read, one just past it ends the
// get with CURLE_RECV_ERROR and none of its fields.
TEST(CurlHead, HeaderBytesAreCappedAt300KiB) {
  const std::string line = "X-Filler: " + std::string(1012, 'f') + "\r\n";  // 1 KiB
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string length = "Content-Length: 2\r\n";
  const std::size_t fixed = interim.size() + status.size() + length.size() + 2;  // the blank line
  struct Case {
    const char* name;
    std::size_t bytes;  // every header byte the response sends
    CURLcode code;
  };
  const std::vector<Case> cases = {
      {"just within", 300 * 1024, CURLE_OK},
      {"one byte past", 300 * 1024 + 1, CURLE_RECV_ERROR},
      {"far past", 2 * 300 * 1024, CURLE_RECV_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = interim + status + length;
    const std::size_t lines = (c.bytes - fixed) / line.size();
    for (std::size_t i = 0; i < lines; ++i) head += line;
    const std::size_t rest = c.bytes - fixed - lines * line.size();
    if (rest > 0) head += "X-Rest: " + std::string(rest - 10, 'r') + "\r\n";
    head += "\r\n";
    ASSERT_EQ(head.size(), c.bytes);
    Server server(orvex_test::Raw(head + "ok"));
    orvex::Curl client;
    client.timeout(kSafetyMs);
    const std::string body = client.get(server.url());
    EXPECT_EQ(client.lastresult(), c.code) << client.lasterror();
    if (c.code == CURLE_OK) {
      EXPECT_EQ(body, "ok");
      EXPECT_EQ(client.lastheaders().size(), lines + (rest > 0 ? 2 : 1));
    } else {
      EXPECT_EQ(body, "");
      EXPECT_EQ(client.lasterror(), "The response's header lines passed 300 KiB");
      EXPECT_TRUE(client.lastheaders().empty());
    }
  }
}

}  // namespace
