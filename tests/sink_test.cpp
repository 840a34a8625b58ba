// A body handed to a sink piece by piece, through `get` and through a batch.

#include <orvex/batch.hpp>
#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "fixtures.hpp"
#include "testworld/server.hpp"

namespace {

using orvex_test::AllBytes;
using orvex_test::Reply;
using orvex_test::Server;
using std::chrono::milliseconds;

using orvex_test::kSafetyMs;

// A type of its own, so that the tests accept just what the sink threw; another std::runtime_error
// would fail them.
struct SinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a sink saw, and how it answers.
struct Seen {
  std::string joined;
  std::size_t pieces = 0;
  std::size_t stop_after = 0;  // pieces taken before it answers false; 0: never
  bool throws = false;
  // The returned function holds a pointer to this object, so a Seen must stay in place and outlive
  // the gets that use it. It throws before it appends, which leaves `joined` empty.
  std::function<bool(std::string_view)> sink() {
    return [this](std::string_view piece) {
      if (throws) throw SinkError("from the sink");
      joined.append(piece);
      // The piece is already in `joined` when the answer is false. With stop_after 2, the first
      // piece gives 1 < 2, true, and the second 2 < 2, false. With 0 the count is skipped and
      // `pieces` stays 0.
      return stop_after == 0 || ++pieces < stop_after;
    };
  }
};

TEST(Sink, TakesTheBodyPieceByPieceInsteadOfMemory) {
  enum class Ends { kWhole, kStopped, kThrown, kCapped };
  struct Case {
    const char* name;
    Reply reply;
    std::size_t stop_after;
    bool throws;
    std::size_t cap;
    Ends ends;
  };
  const std::string body = AllBytes(400);  // 100 KiB, NUL included
  Reply pieces;
  pieces.body = body;
  pieces.piece = 7000;
  pieces.gap = milliseconds(2);
  Reply endless;
  endless.body = body;
  endless.action = Reply::Action::kEndless;
  // The last cap equals the body's 102400 bytes and must still end whole: reaching the cap is no
  // excess. The first case has cap 0 and expects the whole body too, so 0 must set no limit.
  const std::vector<Case> cases = {
      {"whole, in pieces", pieces, 0, false, 0, Ends::kWhole},
      {"false from the second piece", pieces, 2, false, 0, Ends::kStopped},
      {"an exception", pieces, 0, true, 0, Ends::kThrown},
      {"a cap over an endless body", endless, 0, false, 150000, Ends::kCapped},
      {"a cap above the body", pieces, 0, false, body.size(), Ends::kWhole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.reply);
    Seen seen;
    seen.stop_after = c.stop_after;
    seen.throws = c.throws;
    orvex::Curl client;
    client.timeout(kSafetyMs);
    client.maxbody(c.cap).sink(seen.sink());
    // A marker that get must replace: without it, the check for an empty result would pass even if
    // nothing had been assigned.
    std::string got = "untouched";
    bool threw = false;
    try {
      got = client.get(server.url());
    } catch (const SinkError& e) {
      threw = true;
      EXPECT_STREQ(e.what(), "from the sink");
    }
    EXPECT_EQ(threw, c.ends == Ends::kThrown);
    if (!threw) {
      EXPECT_EQ(got, "");
    }
    EXPECT_EQ(client.lastbody(), "");
    // The status line comes before the body, so 200 is expected even when the sink or the cap cuts
    // the body short.
    EXPECT_EQ(client.laststatus(), 200);
    switch (c.ends) {
      case Ends::kWhole:
        EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
        EXPECT_EQ(seen.joined.size(), body.size());
        EXPECT_TRUE(seen.joined == body);
        break;
      case Ends::kStopped:
        EXPECT_EQ(client.lastresult(), CURLE_WRITE_ERROR);
        EXPECT_NE(client.lasterror().find("sink stopped"), std::string::npos) << client.lasterror();
        EXPECT_LT(seen.joined.size(), body.size());
        // The test does not fix how many bytes two pieces carry, so it checks that they are a
        // prefix of the body.
        EXPECT_TRUE(body.compare(0, seen.joined.size(), seen.joined) == 0);
        break;
      case Ends::kThrown:
        EXPECT_EQ(client.lastresult(), CURLE_WRITE_ERROR);
        EXPECT_NE(client.lasterror().find("sink threw"), std::string::npos) << client.lasterror();
        EXPECT_EQ(seen.joined, "");
        break;
      case Ends::kCapped:
        EXPECT_EQ(client.lastresult(), CURLE_FILESIZE_EXCEEDED) << client.lasterror();
        ASSERT_EQ(seen.joined.size(), c.cap);
        // 150000 is past one body of 102400 bytes, so the expected bytes run 47600 into a second
        // copy.
        EXPECT_TRUE(seen.joined == (body + body).substr(0, c.cap));
        break;
    }
  }
}

// A sink may change the client's sink while it runs: the running get keeps
// the sink it began with to its end, and the change holds from the next get.
TEST(Sink, ChangingTheSinkFromInsideItHoldsFromTheNextGet) {
  enum class Change { kClear, kReplace };
  Reply pieces;
  pieces.body = AllBytes(40);  // 10 KiB
  pieces.piece = 1000;
  pieces.gap = milliseconds(1);
  for (const Change change : {Change::kClear, Change::kReplace}) {
    SCOPED_TRACE(change == Change::kClear ? "clearsink() inside the sink" : "sink(other) inside the sink");
    Server server(pieces);
    orvex::Curl client;
    client.timeout(kSafetyMs);
    std::string first;
    std::string second;
    client.sink([&](std::string_view piece) {
      // The callable this runs in is the client's own until the change.
      if (change == Change::kClear) {
        client.clearsink();
      } else {
        client.sink([&second](std::string_view more) {
          second.append(more);
          return true;
        });
      }
      first.append(piece);
      return true;
    });
    EXPECT_NO_THROW(client.get(server.url()));
    EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
    EXPECT_TRUE(first == pieces.body) << "the running get lost its sink: " << first.size() << " bytes";
    const std::string body = client.get(server.url());
    EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
    EXPECT_TRUE(first == pieces.body) << "the sink that was changed ran again";
    if (change == Change::kClear) {
      EXPECT_TRUE(body == pieces.body && client.lastbody() == pieces.body) << "the body was not kept again";
    } else {
      EXPECT_TRUE(second == pieces.body && body.empty()) << "the new sink did not take the next body";
    }
  }
}

// A batch records every get before it rethrows what a sink threw.
TEST(Sink, AnExceptionComesBackFromPerformOnceEveryGetHasEnded) {
  Reply slow;
  slow.body = AllBytes(100);
  // Keeps both late gets waiting while the quick one's sink throws. If perform rethrew at once,
  // the checks on `kept` and `plain` below would find them unfinished.
  slow.delay = milliseconds(200);
  Server quick([] {
    Reply r;
    r.body = "quick";
    return r;
  }());
  Server late(slow);
  Seen throwing;
  throwing.throws = true;
  Seen keeping;
  orvex::Curl thrower, kept, plain;
  for (orvex::Curl* c : {&thrower, &kept, &plain}) c->timeout(kSafetyMs);
  thrower.sink(throwing.sink());
  kept.sink(keeping.sink());
  orvex::Batch batch;
  batch.add(thrower, quick.url()).add(kept, late.url()).add(plain, late.url());
  EXPECT_THROW(batch.perform(), SinkError);
  EXPECT_EQ(thrower.lastresult(), CURLE_WRITE_ERROR);
  EXPECT_NE(thrower.lasterror().find("sink threw"), std::string::npos) << thrower.lasterror();
  EXPECT_EQ(kept.lastresult(), CURLE_OK) << kept.lasterror();
  EXPECT_TRUE(keeping.joined == AllBytes(100));
  EXPECT_EQ(kept.lastbody(), "");
  EXPECT_EQ(plain.lastresult(), CURLE_OK) << plain.lasterror();
  // This client has no sink, so its body must be kept in memory although it shared the batch with
  // two that have one.
  EXPECT_TRUE(plain.lastbody() == AllBytes(100));
  // The queue is empty after: the next perform runs nothing again.
  batch.perform();
  // One connection to `quick` and two to `late` make the three; the second perform must add none.
  EXPECT_EQ(quick.accepted() + late.accepted(), 3U);
}

// A cap that a piece ends exactly on leaves nothing for the next piece: the
// sink is never handed an empty one, whether the cap falls on a piece's end
// or inside one.
TEST(Sink, ACapNeverHandsTheSinkAnEmptyPiece) {
  // No length (which a cap would refuse before any body), 10 bytes a write.
  const std::string piece = AllBytes(1).substr(40, 10);
  Reply pieces;
  pieces.body = piece;
  pieces.action = Reply::Action::kEndless;
  pieces.gap = milliseconds(20);
  const std::string body = orvex_test::Repeat(piece, 3);
  for (const std::size_t cap : {std::size_t{10}, std::size_t{20}, std::size_t{15}}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    Server server(pieces);
    std::string joined;
    std::size_t empty = 0;
    orvex::Curl client;
    client.timeout(kSafetyMs);
    client.maxbody(cap).sink([&](std::string_view piece) {
      if (piece.empty()) ++empty;
      joined.append(piece);
      return true;
    });
    client.get(server.url());
    EXPECT_EQ(client.lastresult(), CURLE_FILESIZE_EXCEEDED) << client.lasterror();
    EXPECT_EQ(empty, 0U) << "the sink was handed an empty piece";
    EXPECT_TRUE(joined == body.substr(0, cap));
  }
}

}  // namespace
