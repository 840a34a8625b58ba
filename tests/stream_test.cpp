// A batch that streams: each get handed to `done` as it ends, gets added
// while a perform runs, settings taken at add, and the misuse a batch
// refuses instead of corrupting memory; seen from loopback servers.

#include <orvex/batch.hpp>
#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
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

Reply Slow(std::string body, milliseconds delay) {
  Reply r = Answer(std::move(body));
  r.delay = delay;
  return r;
}

Reply Silent() {
  Reply r;
  r.action = Reply::Action::kSilent;
  return r;
}

bool Has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(Stream, AQueuedGetKeepsTheSettingsItHadAtAdd) {
  Server server(Answer(std::string(5000, 'b')));
  orvex::Curl client;
  client.timeout(kSafetyMs);
  client.header("X-Early", "1").useragent("early/1");
  orvex::Batch batch;
  batch.add(client, server.url("/queued"));
  // Every setting changed or cleared after add.
  client.clearheader().header("X-Late", "2").useragent("late/2").maxbody(10);
  client.timeout(1);
  int pieces = 0;
  client.sink([&pieces](std::string_view) { return ++pieces, false; });
  batch.perform();
  EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
  EXPECT_EQ(client.lastbody(), std::string(5000, 'b'));
  EXPECT_EQ(pieces, 0) << "a sink set after add was fed";
  ASSERT_TRUE(server.wait_ended(1));
  const auto records = server.requests();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_TRUE(Has(records[0], "X-Early: 1\r\n")) << records[0];
  EXPECT_TRUE(Has(records[0], "User-Agent: early/1\r\n")) << records[0];
  EXPECT_FALSE(Has(records[0], "X-Late")) << records[0];
}

TEST(Stream, DoneSeesEachGetAsItEndsWithItsOutcomeRecorded) {
  Server slow(Slow("slow", milliseconds(300)));
  Server middle(Slow("middle", milliseconds(150)));
  Server quick(Answer("quick"));
  std::vector<orvex::Curl> clients(3);
  orvex::Batch batch;
  for (auto& c : clients) c.timeout(kSafetyMs);
  batch.add(clients[0], slow.url()).add(clients[1], middle.url()).add(clients[2], quick.url());
  std::vector<std::string> seen;
  batch.perform([&](orvex::Curl& c) {
    EXPECT_EQ(c.lastresult(), CURLE_OK) << c.lasterror();
    EXPECT_EQ(c.laststatus(), 200);
    seen.push_back(c.lastbody());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"quick", "middle", "slow"}));
}

// Each done adds the next get: a window of 4 in flight, and a chain of one
// client re-added 50 times, all in one perform.
TEST(Stream, GetsAddedFromDoneJoinTheRunningPerform) {
  struct Case {
    const char* name;
    std::size_t clients;
    std::size_t gets;
  };
  for (const Case c : {Case{"a chain of one client", 1, 50}, Case{"a window of 4", 4, 40}}) {
    SCOPED_TRACE(c.name);
    Server server(Slow("part", milliseconds(5)));
    std::vector<orvex::Curl> clients(c.clients);
    orvex::Batch batch;
    std::size_t added = 0;
    for (auto& client : clients) {
      client.timeout(kSafetyMs);
      batch.add(client, server.url("/" + std::to_string(added++)));
    }
    std::size_t ended = 0;
    batch.perform([&](orvex::Curl& client) {
      ++ended;
      EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
      EXPECT_EQ(client.lastbody(), "part");
      if (added < c.gets) batch.add(client, server.url("/" + std::to_string(added++)));
    });
    EXPECT_EQ(ended, c.gets);
    ASSERT_TRUE(server.wait_ended(c.gets));
    EXPECT_EQ(server.requests().size(), c.gets);
  }
}

TEST(Stream, AnExceptionFromDoneEndsThePerformAtOnceWithEveryGetRecorded) {
  Server quick(Answer("quick"));
  Server silent(Silent());
  orvex::Curl first;
  std::vector<orvex::Curl> held(3);
  orvex::Batch batch;
  first.timeout(kSafetyMs);
  batch.add(first, quick.url());
  for (auto& c : held) {
    c.timeout(30000);
    batch.add(c, silent.url());
  }
  int calls = 0;
  const auto start = Clock::now();
  EXPECT_THROW(batch.perform([&](orvex::Curl&) {
    ++calls;
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_LT(Clock::now() - start, milliseconds(5000)) << "the exception waited for the held gets";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.lastresult(), CURLE_OK);
  for (const auto& c : held) {
    EXPECT_EQ(c.lastresult(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_TRUE(Has(c.lasterror(), "done")) << c.lasterror();
  }
  // The batch runs again afterwards.
  batch.add(first, quick.url());
  batch.perform();
  EXPECT_EQ(first.lastresult(), CURLE_OK) << first.lasterror();
}

// A cancel from done ends the perform although done keeps adding: the get
// added before the cancel was seen ends cancelled (and reaches done), the
// one added after is refused at add.
TEST(Stream, CancelWinsOverDoneThatKeepsAdding) {
  Server server(Answer("ran"));
  orvex::Curl client;
  client.timeout(kSafetyMs);
  orvex::Batch batch;
  batch.add(client, server.url());
  int calls = 0;
  batch.perform([&](orvex::Curl& c) {
    if (++calls == 5) batch.cancel();
    if (calls < 50) batch.add(c, server.url());  // bounded, should the cancel be lost
  });
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(client.lastresult(), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_TRUE(Has(client.lasterror(), "cancelled")) << client.lasterror();
  ASSERT_TRUE(server.wait_ended(5));
  EXPECT_EQ(server.requests().size(), 5U);
}

// The same from another thread (ThreadSanitizer runs this too), while a
// window of gets keeps adding itself.
TEST(Stream, ACancelFromAnotherThreadEndsAPerformWhoseDoneKeepsAdding) {
  constexpr int kMost = 5000;  // bounded, should the cancel be lost
  Server server(Answer("ran"));
  std::vector<orvex::Curl> clients(4);
  orvex::Batch batch;
  for (auto& c : clients) {
    c.timeout(kSafetyMs);
    batch.add(c, server.url());
  }
  std::atomic<int> calls{0};
  std::thread canceller([&] {
    const auto until = Clock::now() + milliseconds(10000);
    while (calls < 20 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
    batch.cancel();
  });
  batch.perform([&](orvex::Curl& c) {
    if (++calls < kMost) batch.add(c, server.url());
  });
  canceller.join();
  EXPECT_GE(calls, 20);
  EXPECT_LT(calls, kMost) << "the cancel did not end the perform";
  for (const auto& c : clients) {
    EXPECT_TRUE(c.lastresult() == CURLE_OK || c.lastresult() == CURLE_ABORTED_BY_CALLBACK) << c.lasterror();
  }
}

TEST(Stream, AGetAddedFromASinkJoinsTheRunningPerform) {
  Server server(Answer("body"));
  orvex::Curl streamed, other;
  streamed.timeout(kSafetyMs);
  other.timeout(kSafetyMs);
  orvex::Batch batch;
  bool asked = false;
  streamed.sink([&](std::string_view) {
    if (!asked) batch.add(other, server.url("/other"));
    asked = true;
    return true;
  });
  batch.add(streamed, server.url("/streamed"));
  std::vector<const orvex::Curl*> seen;
  batch.perform([&](orvex::Curl& c) { seen.push_back(&c); });
  EXPECT_EQ(seen, (std::vector<const orvex::Curl*>{&streamed, &other}));
  EXPECT_EQ(other.lastresult(), CURLE_OK) << other.lasterror();
  EXPECT_EQ(other.lastbody(), "body");
}

// What cannot be served is refused with a code (or an exception), never
// corrupts memory (the ASan build runs these too), and never reads as
// CURLE_OK for a get that was not made.
TEST(Stream, MisuseIsRefused) {
  struct Case {
    const char* name;
    // Does the misuse with `client`, its get to `url` queued in `batch`
    // (or about to be); returns what perform threw, if anything.
    std::function<void(orvex::Batch& batch, orvex::Curl& client, const std::string& url)> act;
    CURLcode code;         // what the client holds after
    std::string words;     // in its lasterror()
    std::size_t requests;  // the server received
  };
  const auto perform = [](orvex::Batch& b) { b.perform(); };
  const std::vector<Case> cases = {
      {"perform from done",
       [](orvex::Batch& b, orvex::Curl& c, const std::string& url) {
         b.add(c, url);
         EXPECT_THROW(b.perform([&b](orvex::Curl&) { b.perform(); }), std::logic_error);
       },
       CURLE_OK, "", 1},
      {"perform from a sink",
       [](orvex::Batch& b, orvex::Curl& c, const std::string& url) {
         c.sink([&b](std::string_view) { return b.perform(), true; });
         b.add(c, url);
         EXPECT_THROW(b.perform(), std::logic_error);
       },
       CURLE_WRITE_ERROR, "sink threw", 1},
      {"the running client re-added from its own sink",
       [](orvex::Batch& b, orvex::Curl& c, const std::string& url) {
         c.sink([&b, &c, url](std::string_view) { return b.add(c, url), true; });
         b.add(c, url);
         b.perform();
       },
       CURLE_BAD_FUNCTION_ARGUMENT, "already queued", 1},
      {"a client in two batches",
       [perform](orvex::Batch& b, orvex::Curl& c, const std::string& url) {
         orvex::Batch other;
         other.add(c, url);
         b.add(c, url);
         perform(other);
         perform(b);
       },
       CURLE_BAD_FUNCTION_ARGUMENT, "already queued", 0},
      {"get on a queued client",
       [](orvex::Batch& b, orvex::Curl& c, const std::string& url) {
         b.add(c, url);
         EXPECT_EQ(c.get(url), "");
         EXPECT_EQ(c.lastresult(), CURLE_BAD_FUNCTION_ARGUMENT);
         EXPECT_TRUE(Has(c.lasterror(), "queued")) << c.lasterror();
         b.perform();  // then the batch's outcome
       },
       CURLE_OK, "", 1},
      {"a batch ended with its get queued",
       [](orvex::Batch&, orvex::Curl& c, const std::string& url) {
         orvex::Batch gone;
         gone.add(c, url);
       },
       CURLE_ABORTED_BY_CALLBACK, "dropped unsent", 0},
      {"a batch assigned over with its get queued",
       [](orvex::Batch& b, orvex::Curl& c, const std::string& url) {
         b.add(c, url);
         b = orvex::Batch();
       },
       CURLE_ABORTED_BY_CALLBACK, "dropped unsent", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(Answer("body"));
    orvex::Curl client;
    client.timeout(kSafetyMs);
    orvex::Batch batch;
    c.act(batch, client, server.url());
    EXPECT_EQ(client.lastresult(), c.code) << client.lasterror();
    if (!c.words.empty()) {
      EXPECT_TRUE(Has(client.lasterror(), c.words)) << client.lasterror();
    }
    if (c.code == CURLE_OK) {
      EXPECT_EQ(client.lastbody(), "body");
    }
    if (c.requests > 0) {
      ASSERT_TRUE(server.wait_ended(c.requests));
    }
    EXPECT_EQ(server.accepted(), c.requests);
  }
}

// A client destroyed or moved from while its get is queued or running lets
// go of it: the perform goes on, no done sees it, nothing writes into the
// object gone.
TEST(Stream, AClientGoneWhileQueuedIsLetGo) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<orvex::Curl>& client)> go;
  };
  const std::vector<Case> cases = {
      {"destroyed", [](std::unique_ptr<orvex::Curl>& c) { c.reset(); }},
      {"moved from", [](std::unique_ptr<orvex::Curl>& c) { orvex::Curl taken(std::move(*c)); }},
      {"assigned to", [](std::unique_ptr<orvex::Curl>& c) { *c = orvex::Curl(); }},
  };
  for (const bool running : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (running ? " from another get's done" : " before the perform"));
      Server quick(Answer("quick"));
      Server slow(Slow(std::string(100000, 's'), milliseconds(200)));
      auto gone = std::make_unique<orvex::Curl>();
      orvex::Curl stays;
      gone->timeout(kSafetyMs);
      stays.timeout(kSafetyMs);
      std::string fed;
      gone->sink([&fed](std::string_view piece) { return fed.append(piece), true; });
      orvex::Batch batch;
      batch.add(*gone, slow.url()).add(stays, quick.url());
      if (!running) c.go(gone);
      std::vector<const orvex::Curl*> seen;
      batch.perform([&](orvex::Curl& client) {
        seen.push_back(&client);
        if (running && &client == &stays) c.go(gone);
      });
      EXPECT_EQ(seen, (std::vector<const orvex::Curl*>{&stays}));
      EXPECT_EQ(stays.lastbody(), "quick");
      EXPECT_EQ(fed, "") << "the sink was fed after its client went";
    }
  }
}

}  // namespace
