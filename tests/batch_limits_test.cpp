// A batch's gets keep their client's limits as get does: the stall limit
// (silence after the request), seen from loopback servers.

#include <orvex/batch.hpp>
#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "fixtures.hpp"
#include "testworld/server.hpp"

namespace {

using orvex_test::Answer;
using orvex_test::Reply;
using orvex_test::Server;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// `body` in pieces of `piece` bytes, `gap` apart.
Reply Dripping(std::string body, std::size_t piece, milliseconds gap) {
  Reply r = Answer(std::move(body));
  r.piece = piece;
  r.gap = gap;
  return r;
}

std::int64_t Between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// One perform: a get that goes quiet after 10 bytes ends at its stall limit
// with those bytes, one fed a byte every 100 ms never stalls, and one
// without a limit to a server that answers at once is untouched.
TEST(BatchStall, AQuietGetEndsAtItsStallLimitAndTheOthersRunOn) {
  constexpr std::int64_t kStallMs = 300;
  constexpr std::int64_t kLag = 50;  // the server notes the request a little after it was sent
  const std::string twenty = "0123456789abcdefghij";
  Server quiet(Dripping(twenty, 10, milliseconds(60000)));
  Server trickle(Dripping("abcdefghijkl", 1, milliseconds(100)));
  Server normal(Answer("normal"));
  orvex::Curl quieted;
  orvex::Curl trickled;
  orvex::Curl plain;
  for (orvex::Curl* c : {&quieted, &trickled, &plain}) c->timeout(5000);
  quieted.stalltimeout(kStallMs);
  trickled.stalltimeout(kStallMs);
  orvex::Batch batch;
  batch.add(quieted, quiet.url()).add(trickled, trickle.url()).add(plain, normal.url());
  Clock::time_point quiet_end{};
  batch.perform([&](orvex::Curl& c) {
    if (&c == &quieted) quiet_end = Clock::now();
  });

  EXPECT_EQ(quieted.lastresult(), CURLE_OPERATION_TIMEDOUT) << quieted.lasterror();
  EXPECT_EQ(quieted.lasterror(), "No byte of the response came for 300 ms");
  EXPECT_EQ(quieted.laststatus(), 200);
  EXPECT_EQ(quieted.lastbody(), twenty.substr(0, 10));
  ASSERT_EQ(quiet.timings().size(), 1U);
  const std::int64_t took = Between(quiet.timings().at(0).requested, quiet_end);
  EXPECT_GE(took, kStallMs - kLag);
  EXPECT_LE(took, kStallMs + 250);

  EXPECT_EQ(trickled.lastresult(), CURLE_OK) << trickled.lasterror();
  EXPECT_EQ(trickled.lastbody(), "abcdefghijkl");
  EXPECT_EQ(plain.lastresult(), CURLE_OK) << plain.lasterror();
  EXPECT_EQ(plain.laststatus(), 200);
  EXPECT_EQ(plain.lastbody(), "normal");
}

// Alone in its perform, nothing else wakes the poll: it must not sleep past
// the limit of a get that hears nothing at all after its request.
TEST(BatchStall, APollNeverSleepsPastTheStallLimit) {
  constexpr std::int64_t kStallMs = 300;
  constexpr std::int64_t kLag = 50;
  Reply silent;
  silent.action = Reply::Action::kSilent;
  Server server(silent);
  orvex::Curl client;
  client.timeout(5000).stalltimeout(kStallMs);
  orvex::Batch batch;
  batch.add(client, server.url());
  batch.perform();
  const auto end = Clock::now();
  EXPECT_EQ(client.lastresult(), CURLE_OPERATION_TIMEDOUT) << client.lasterror();
  EXPECT_EQ(client.lasterror(), "No byte of the response came for 300 ms");
  EXPECT_EQ(client.lastbody(), "");
  ASSERT_EQ(server.timings().size(), 1U);
  const std::int64_t took = Between(server.timings().at(0).requested, end);
  EXPECT_GE(took, kStallMs - kLag);
  EXPECT_LE(took, kStallMs + 250);
}

}  // namespace
