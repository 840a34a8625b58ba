// Many gets at once through one orvex::Batch, seen from the servers: each
// get's own request bytes, each client's own outcome, the connection limit,
// time limits and cancellation. (HTTPS and HTTP/2 cases run orvex-probe in
// client_e2e_test.cpp.)

#include <orvex/batch.hpp>
#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "fixtures.hpp"
#include "testworld/server.hpp"
#include "trusting_child.hpp"

namespace {

using orvex_test::Answer;
using orvex_test::Binary;
using orvex_test::Reply;
using orvex_test::Server;
using orvex_test::Timing;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using orvex_test::kSafetyMs;

Reply Silent() {
  Reply r;
  r.action = Reply::Action::kSilent;
  return r;
}

// The whole request as the server records it, compared byte for byte. Each line in `lines` must
// end in CRLF; the last CRLF here is the blank line that ends the head.
std::string Head(const Server& server, const std::string& path, const std::string& lines) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n" + lines +
         "\r\n";
}

// The most connections that were open at one moment.
std::size_t MostAtOnce(const std::vector<Timing>& timings) {
  // Each connection becomes two steps, +1 when accepted and -1 when ended, and the highest running
  // sum in time order is the answer.
  std::vector<std::pair<Clock::time_point, int>> steps;
  for (const auto& t : timings) {
    steps.emplace_back(t.accepted, 1);
    // A default time point means the connection has not ended, so its -1 goes after every real
    // moment and it counts as open throughout.
    steps.emplace_back(t.ended == Clock::time_point{} ? Clock::time_point::max() : t.ended, -1);
  }
  std::sort(steps.begin(), steps.end());  // an end before a start at the same moment
  int open = 0;
  int most = 0;
  // `open` is updated inside the call. Two connections accepted at 1 and 2 and both ended at 3
  // give sums 1, 2, 1, 0, so the result is 2.
  for (const auto& [when, step] : steps) most = std::max(most, open += step);
  return static_cast<std::size_t>(most);
}

TEST(Batch, EachGetSendsItsOwnSettingsAndEachClientHoldsItsOwnOutcome) {
  struct Case {
    const char* name;
    Reply reply;
    std::function<void(orvex::Curl&)> set;
    std::string lines;  // the request's lines after Host, as sent
    CURLcode code;
    long status;
    std::string body;   // as the client holds it
    std::string field;  // X-Id's value
  };
  const std::string big = Binary(300000, 3);  // NUL bytes, many pieces
  // The last case sets a cap of 1000 against 300000 bytes: the status stays 200, but the client
  // must hold neither body nor headers.
  const std::vector<Case> cases = {
      {"defaults", Answer("plain", 200, "X-Id: 0\r\n"), [](orvex::Curl&) {}, "Accept: */*\r\n", CURLE_OK, 200,
       "plain", "0"},
      {"a user agent and two lines", Answer(big, 200, "X-Id: 1\r\n"),
       [](orvex::Curl& c) { c.useragent("one/1").header("Accept", "text/plain").header("X-Who", "one"); },
       "User-Agent: one/1\r\nAccept: text/plain\r\nX-Who: one\r\n", CURLE_OK, 200, big, "1"},
      {"another user agent, a 404", Answer("not here", 404, "X-Id: 2\r\n"),
       [](orvex::Curl& c) { c.useragent("two/2").header("X-Who", "two"); },
       "User-Agent: two/2\r\nAccept: */*\r\nX-Who: two\r\n", CURLE_OK, 404, "not here", "2"},
      {"a body cap", Answer(big, 200, "X-Id: 3\r\n"), [](orvex::Curl& c) { c.maxbody(1000); },
       "Accept: */*\r\n", CURLE_FILESIZE_EXCEEDED, 200, "", ""},
  };
  std::vector<std::unique_ptr<Server>> servers;
  // Sized up front because perform leaves each outcome in the client object that was added;
  // growing the vector later would move those objects.
  std::vector<orvex::Curl> clients(cases.size());
  orvex::Batch batch;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    servers.push_back(std::make_unique<Server>(cases[i].reply));
    clients[i].timeout(kSafetyMs);
    cases[i].set(clients[i]);
    // Each get has its own server and its index as path, so a request that reached the wrong
    // server shows in the record.
    batch.add(clients[i], servers[i]->url("/" + std::to_string(i)));
  }
  batch.perform();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const orvex::Curl& c = clients[i];
    EXPECT_EQ(c.lastresult(), cases[i].code) << c.lasterror();
    EXPECT_EQ(c.laststatus(), cases[i].status);
    EXPECT_EQ(c.lastbody().size(), cases[i].body.size());
    // Not EXPECT_EQ, which would print 300000 binary bytes on failure; the size check before it
    // gives a readable hint.
    EXPECT_TRUE(c.lastbody() == cases[i].body);
    if (cases[i].code == CURLE_OK) {
      // Asked for in lower case though the server sends X-Id: the lookup ignores case.
      EXPECT_EQ(c.lastheader("x-id"), cases[i].field);
      ASSERT_EQ(c.lastheaders().size(), 3U);  // Content-Length, Connection, X-Id
      EXPECT_EQ(c.lasterror(), "");
    } else {
      EXPECT_TRUE(c.lastheaders().empty());
    }
    // The record is read only after the connection has ended, when the request is in it whole.
    ASSERT_TRUE(servers[i]->wait_ended(1));
    const auto records = servers[i]->requests();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0], Head(*servers[i], "/" + std::to_string(i), cases[i].lines));
  }
}

TEST(Batch, RefusedGetsAreRecordedAtAddAndSendNothing) {
  Server server(Answer("sent"));
  orvex::Curl good, nul, twice, moved_into;
  for (orvex::Curl* c : {&good, &nul, &twice, &moved_into}) c->timeout(kSafetyMs);
  twice.get(server.url("/before"));  // an outcome that must not stay
  ASSERT_TRUE(server.wait_ended(1));

  orvex::Batch batch;
  batch.add(good, server.url("/good"));
  // The NUL is added as a counted string, since in a plain literal it would end the text. The
  // refusal shows right after add, before any perform.
  batch.add(nul, server.url("/a") + std::string(1, '\0') + "b");
  EXPECT_EQ(nul.lastresult(), CURLE_URL_MALFORMAT);
  // The second add refuses the client altogether: its first get is dropped too, so neither /first
  // nor /second reaches the server.
  batch.add(twice, server.url("/first")).add(twice, server.url("/second"));
  EXPECT_EQ(twice.lastresult(), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_NE(twice.lasterror().find("already queued"), std::string::npos) << twice.lasterror();
  EXPECT_EQ(twice.lastbody(), "");
  EXPECT_EQ(twice.laststatus(), 0);
  EXPECT_TRUE(twice.lastheaders().empty());

  // The queue moves to `other`. The emptied batch still accepts calls: add records
  // CURLE_FAILED_INIT in the client, and perform returns with nothing done.
  orvex::Batch other(std::move(batch));
  batch.add(moved_into, server.url("/moved"));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved_into.lastresult(), CURLE_FAILED_INIT);
  batch.perform();  // nothing

  other.perform();
  EXPECT_EQ(good.lastresult(), CURLE_OK) << good.lasterror();
  EXPECT_EQ(good.lastbody(), "sent");
  EXPECT_EQ(nul.lastresult(), CURLE_URL_MALFORMAT);
  EXPECT_EQ(twice.lastresult(), CURLE_BAD_FUNCTION_ARGUMENT);
  // Two connections are expected: /before, from the plain get above, is record 0, and /good is
  // record 1.
  ASSERT_TRUE(server.wait_ended(2));
  const auto records = server.requests();
  ASSERT_EQ(records.size(), 2U) << "a refused get was sent";
  EXPECT_EQ(records[1], Head(server, "/good", "Accept: */*\r\n"));
}

// Over HTTP/1.1 each get needs a connection of its own while it runs; the
// batch keeps them for its later performs.
TEST(Batch, MaxConnectionsBoundsTheConnectionsOpenAtOnce) {
  struct Case {
    std::size_t limit;
    std::size_t connections;
  };
  // A limit of 4 makes the 16 gets share 4 connections; 0 means no limit, so each get opens its
  // own, 16 in all.
  for (const Case c : {Case{4, 4}, Case{0, 16}}) {
    SCOPED_TRACE("maxconnections " + std::to_string(c.limit));
    Reply slow = Answer("kept");
    slow.keepalive = true;
    // The delay keeps the gets overlapping. With instant answers a connection could come free
    // before the last get starts, and fewer than 16 would be opened.
    slow.delay = milliseconds(50);
    Server server(slow);
    std::vector<orvex::Curl> clients(16);
    {
      // The batch lives in an inner scope because it holds the kept connections: they close when
      // it is destroyed, and the wait for their end below depends on that.
      orvex::Batch batch;
      batch.maxconnections(c.limit);
      for (int round = 0; round < 2; ++round) {
        // A perform uses up the queue, so every client is added again for each round.
        for (auto& client : clients) batch.add(client, server.url());
        batch.perform();
        for (const auto& client : clients) {
          EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
          EXPECT_EQ(client.lastbody(), "kept");
        }
      }
    }
    ASSERT_TRUE(server.wait_ended(server.accepted()));
    EXPECT_EQ(server.accepted(), c.connections) << "the second perform did not reuse the connections";
    EXPECT_EQ(MostAtOnce(server.timings()), c.connections);
  }
}

TEST(Batch, AStalledServerHoldsOnlyItsOwnGetToItsLimit) {
  Server stalled(Silent());
  Server quick(Answer("quick"));
  orvex::Curl held, fast, unlimited;
  held.timeout(500);
  fast.timeout(kSafetyMs);
  orvex::Batch batch;
  batch.add(held, stalled.url()).add(fast, quick.url("/1")).add(unlimited, quick.url("/2"));
  const auto start = Clock::now();
  batch.perform();
  const auto took = Clock::now() - start;
  EXPECT_EQ(held.lastresult(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_NE(held.lasterror().find("timed out"), std::string::npos) << held.lasterror();
  // libcurl's timer may ring a millisecond or so early; the point is that it
  // rings at the held get's own limit, not before the others are done.
  EXPECT_GE(took, milliseconds(450));
  EXPECT_LT(took, milliseconds(5000));
  for (const orvex::Curl* c : {&fast, &unlimited}) {
    EXPECT_EQ(c->lastresult(), CURLE_OK) << c->lasterror();
    EXPECT_EQ(c->lastbody(), "quick");
  }
  // The quick server was done long before the stalled one's limit.
  ASSERT_TRUE(quick.wait_ended(2));
  // 400 ms is below the held get's 500, so a quick get that had to wait for the stalled one would
  // fail here.
  for (const auto& t : quick.timings()) EXPECT_LT(t.ended - start, milliseconds(400));
}

TEST(Batch, CancelFromAnotherThreadEndsWhatIsUnfinishedAndKeepsWhatIsDone) {
  Server stalled(Silent());
  Server quick(Answer(Binary(50000, 9)));
  std::vector<orvex::Curl> clients(8);
  orvex::Batch batch;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // Far longer than the test should take, so that the cancel, not a timeout, ends the stalled
    // gets.
    clients[i].timeout(30000);
    batch.add(clients[i], i % 2 == 0 ? quick.url() : stalled.url());
  }
  std::atomic<bool> done{false};
  // Not atomic: the canceller writes it, and this thread reads it only after join, which orders
  // the two.
  Clock::time_point asked;
  // Started before perform, which blocks this thread until the gets are over.
  std::thread canceller([&] {
    // Once the quick gets are answered and the others wait on theirs.
    const auto until = Clock::now() + milliseconds(10000);
    // Waits for all four stalled connections and for the end of all four quick ones, but 10 s at
    // most, so that a failure cannot hang the test.
    while (Clock::now() < until && (stalled.accepted() < 4 || !quick.wait_ended(4, milliseconds(10)))) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    // The server ending a connection does not mean the client has taken in the answer; this pause
    // gives the batch time to finish the quick gets.
    std::this_thread::sleep_for(milliseconds(100));
    asked = Clock::now();
    batch.cancel();
    done = true;
  });
  batch.perform();
  const auto returned = Clock::now();
  // Joined before any ASSERT can return, as destroying a joinable thread terminates the program.
  canceller.join();
  ASSERT_TRUE(done);
  EXPECT_LT(returned - asked, milliseconds(2000)) << "the cancel was not prompt";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE("get " + std::to_string(i));
    if (i % 2 == 0) {
      EXPECT_EQ(clients[i].lastresult(), CURLE_OK) << clients[i].lasterror();
      EXPECT_TRUE(clients[i].lastbody() == Binary(50000, 9));
    } else {
      EXPECT_EQ(clients[i].lastresult(), CURLE_ABORTED_BY_CALLBACK);
      EXPECT_NE(clients[i].lasterror().find("cancelled"), std::string::npos) << clients[i].lasterror();
      EXPECT_EQ(clients[i].lastbody(), "");
    }
  }
}

// A cancel while no perform runs is kept: the next perform ends its gets at
// once, sending nothing, and takes the cancel away; the one after runs.
TEST(Batch, ACancelBeforePerformEndsTheNextPerformOnly) {
  Server server(Answer("ran"));
  orvex::Curl a, b;
  a.timeout(kSafetyMs);
  b.timeout(kSafetyMs);
  orvex::Batch batch;
  batch.cancel();
  batch.add(a, server.url()).add(b, server.url());
  batch.perform();
  for (const orvex::Curl* c : {&a, &b}) {
    EXPECT_EQ(c->lastresult(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_NE(c->lasterror().find("cancelled"), std::string::npos) << c->lasterror();
  }
  // Gives a stray connection time to reach the server, so that the zero below means something.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(server.accepted(), 0U) << "a cancelled perform connected";
  batch.add(a, server.url()).add(b, server.url());
  batch.perform();
  for (const orvex::Curl* c : {&a, &b}) {
    EXPECT_EQ(c->lastresult(), CURLE_OK) << c->lasterror();
    EXPECT_EQ(c->lastbody(), "ran");
  }
}

// Requests in a connection's record, one per blank line that ends a head.
std::size_t RequestCount(const std::string& record) {
  std::size_t count = 0;
  // The search resumes after the four bytes found. Gets have no body, so each blank line ends one
  // head, and two gets on one connection count as 2.
  for (auto end = record.find("\r\n\r\n"); end != std::string::npos; end = record.find("\r\n\r\n", end + 4)) {
    ++count;
  }
  return count;
}

// More gets than the notes kept by one client know connections of.
TEST(Batch, BytesNobodyAskedForNeverAnswerTheNextPerformsGets) {
  constexpr std::size_t kGets = 10;
  for (const auto after : {milliseconds(100), milliseconds(0)}) {
    SCOPED_TRACE(after.count() > 0 ? "sent later" : "sent with the body");
    Reply first = orvex_test::KeptOpen("first");
    // A complete, well-formed response whose length matches STALE: a client that reused the
    // connection could take it for its answer. X-Stale marks it.
    first.unasked = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Stale: 1\r\n\r\nSTALE";
    first.unasked_after = after;
    // Sent only if a connection is used a second time, so reuse shows in the body as well as in
    // the request count.
    first.next.push_back(orvex_test::KeptOpen("stale connection asked again"));
    Server server(Server::Script([&](std::size_t connection) {
      // Connections 0 to 9 belong to the first perform and carry the stale bytes; from 10 on they
      // answer "second". The lambda holds `first` by reference, so `first` is declared before the
      // server.
      return connection < kGets ? first : orvex_test::KeptOpen("second", 200, "X-Fresh: 1\r\n");
    }));
    std::vector<orvex::Curl> clients(kGets);
    for (auto& client : clients) client.timeout(kSafetyMs);
    {
      orvex::Batch batch;
      for (auto& client : clients) batch.add(client, server.url("/one"));
      batch.perform();
      for (const auto& client : clients) EXPECT_EQ(client.lastbody(), "first");
      // The stale bytes are out before the next perform begins.
      const auto sent = [&server] {
        const auto timings = server.timings();
        // The size is checked first, because begin() + kGets would run past the end of a shorter
        // vector.
        return timings.size() >= kGets &&
               std::all_of(timings.begin(), timings.begin() + kGets,
                           [](const Timing& t) { return t.unasked != Timing::Clock::time_point{}; });
      };
      for (int i = 0; i < 300 && !sent(); ++i) std::this_thread::sleep_for(milliseconds(10));
      ASSERT_TRUE(sent());
      // Sent by the server is not yet received: this leaves the bytes time to reach the client's
      // sockets.
      std::this_thread::sleep_for(milliseconds(20));
      for (auto& client : clients) batch.add(client, server.url("/two"));
      batch.perform();
      for (const auto& client : clients) {
        EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
        EXPECT_EQ(client.lastbody(), "second");
        EXPECT_EQ(client.lastheader("X-Stale"), std::nullopt);
        EXPECT_EQ(client.lastheader("X-Fresh"), "1");
      }
    }
    // Ten connections with stale bytes and ten fresh ones, one request on each; the kept ones end
    // when the batch above is destroyed.
    ASSERT_TRUE(server.wait_ended(2 * kGets));
    const auto records = server.requests();
    ASSERT_EQ(records.size(), 2 * kGets);
    for (const auto& record : records) {
      EXPECT_EQ(RequestCount(record), 1U) << "a get went out on a stale connection";
    }
  }
}

// Gets to one HTTP/1.1 keep-alive server, one connection each while they
// run: the batch keeps as many as its largest perform used, not its last,
// and its notes on them grow without giving up a note on a live one (a
// connection it knows nothing of is taken for stale and replaced).
TEST(Batch, KeepsTheConnectionsOfItsLargestPerform) {
  struct Case {
    std::vector<std::size_t> performs;  // gets in each
    std::size_t connections;            // the server sees in all
  };
  for (const Case& c : {Case{{16, 2, 16}, 16}, Case{{8, 12, 12}, 12}}) {
    SCOPED_TRACE(::testing::PrintToString(c.performs));
    // Each get takes a while, so that the gets of a perform overlap; on the
    // first four connections every later get takes longer, so that their
    // ends are noted last, after those of the connections made meanwhile.
    Reply slow = orvex_test::KeptOpen("kept");
    slow.delay = milliseconds(50);
    Reply slower = slow;
    slower.next.push_back(orvex_test::KeptOpen("kept"));
    slower.next.back().delay = milliseconds(300);
    Server server(Server::Script([&](std::size_t connection) { return connection < 4 ? slower : slow; }));
    std::vector<orvex::Curl> clients(16);
    for (auto& client : clients) client.timeout(kSafetyMs);
    {
      orvex::Batch batch;
      for (const std::size_t gets : c.performs) {
        for (std::size_t i = 0; i < gets; ++i) batch.add(clients[i], server.url());
        batch.perform();
        for (std::size_t i = 0; i < gets; ++i) {
          EXPECT_EQ(clients[i].lastresult(), CURLE_OK) << clients[i].lasterror();
          EXPECT_EQ(clients[i].lastbody(), "kept");
        }
      }
    }
    ASSERT_TRUE(server.wait_ended(server.accepted()));
    EXPECT_EQ(server.accepted(), c.connections);
  }
}

struct FirstSinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct SecondSinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The first queued get's exception comes back, though the second one's sink
// threw before it.
TEST(Batch, PerformRethrowsTheFirstQueuedGetsException) {
  Reply late = Answer("late");
  late.delay = milliseconds(200);
  Server slow(late);
  Server quick(Answer("quick"));
  std::vector<std::string> order;
  orvex::Curl first, second;
  first.timeout(kSafetyMs);
  second.timeout(kSafetyMs);
  first.sink([&order](std::string_view) -> bool {
    order.emplace_back("first");
    throw FirstSinkError("the first queued");
  });
  second.sink([&order](std::string_view) -> bool {
    order.emplace_back("second");
    throw SecondSinkError("the second queued");
  });
  orvex::Batch batch;
  batch.add(first, slow.url()).add(second, quick.url());
  EXPECT_THROW(batch.perform(), FirstSinkError);
  EXPECT_EQ(order, std::vector<std::string>({"second", "first"}));
  for (const orvex::Curl* c : {&first, &second}) EXPECT_EQ(c->lastresult(), CURLE_WRITE_ERROR);
}

// The cancel wakes the perform's poll itself: without that the perform
// would see it only when the poll next gives up waiting, up to a second.
TEST(Batch, ACancelEndsAPerformWaitingOnASilentServerAtOnce) {
  Server silent(Silent());
  orvex::Curl client;
  client.timeout(30000);
  orvex::Batch batch;
  batch.add(client, silent.url());
  Clock::time_point asked;
  std::thread canceller([&] {
    // Once the request is in, the perform has nothing to do but wait; past
    // libcurl's own timer of its first ~200 ms, only the poll's cap of a
    // second would end the wait.
    const auto until = Clock::now() + milliseconds(10000);
    while (Clock::now() < until &&
           (silent.timings().empty() || silent.timings()[0].requested == Clock::time_point{})) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::this_thread::sleep_for(milliseconds(300));
    asked = Clock::now();
    batch.cancel();
  });
  batch.perform();
  const auto returned = Clock::now();
  canceller.join();
  EXPECT_EQ(client.lastresult(), CURLE_ABORTED_BY_CALLBACK) << client.lasterror();
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(returned - asked).count(), 500)
      << "ms from the cancel: it waited for the poll to give up";
}

// The CPU time the calling thread has used.
std::chrono::microseconds ThreadCpu() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto of = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return std::chrono::duration_cast<std::chrono::microseconds>(of(usage.ru_utime) + of(usage.ru_stime));
}

// A get held behind its origin's first get waits for it without spinning:
// the first one's TLS handshake never gets an answer (the server takes the
// connection and reads nothing), and both end at their limit.
TEST(Batch, AGetHeldBehindAStalledFirstGetWaitsWithoutSpinning) {
  Reply stall;
  stall.action = Reply::Action::kStall;
  Server server(stall);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  orvex::Curl lead, held;
  lead.timeout(1000);
  held.timeout(1000);
  orvex::Batch batch;
  batch.add(lead, url).add(held, url);
  const auto cpu = ThreadCpu();
  const auto start = Clock::now();
  batch.perform();
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  const auto used = ThreadCpu() - cpu;
  for (const orvex::Curl* c : {&lead, &held}) {
    EXPECT_EQ(c->lastresult(), CURLE_OPERATION_TIMEDOUT) << c->lasterror();
  }
  EXPECT_GE(wall, milliseconds(900));
  EXPECT_LT(used * 4, wall) << used.count() << " us of CPU in " << wall.count() << " us";
}

// With one connection at most, the second get is handed the first one's
// connection as soon as libcurl is done with it, before the batch has noted
// how the first get left it: the bytes nobody asked for that came with the
// first answer must still keep it from answering the second get. (The
// answer is longer than libcurl reads at once, so that its last read stops
// at the body's end and leaves them on the socket: read with the head,
// libcurl would drop the connection itself.)
TEST(Batch, AConnectionHandedOverBeforeItsGetsEndIsNotedIsStillChecked) {
  const std::string body = Binary(100000, 5);
  Reply first = orvex_test::KeptOpen(body);
  first.unasked = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Stale: 1\r\n\r\nSTALE";
  first.next.push_back(orvex_test::KeptOpen("stale connection asked again"));
  Server server(Server::Script([&](std::size_t connection) {
    return connection == 0 ? first : orvex_test::KeptOpen("second", 200, "X-Fresh: 1\r\n");
  }));
  orvex::Curl one, two;
  one.timeout(kSafetyMs);
  two.timeout(kSafetyMs);
  {
    orvex::Batch batch;
    batch.maxconnections(1);
    batch.add(one, server.url("/one")).add(two, server.url("/two"));
    batch.perform();
  }
  EXPECT_EQ(one.lastresult(), CURLE_OK) << one.lasterror();
  EXPECT_TRUE(one.lastbody() == body);
  EXPECT_EQ(two.lastresult(), CURLE_OK) << two.lasterror();
  EXPECT_EQ(two.lastbody(), "second");
  EXPECT_EQ(two.lastheader("X-Stale"), std::nullopt);
  ASSERT_TRUE(server.wait_ended(server.accepted()));
  const auto records = server.requests();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(RequestCount(records[0]), 1U) << "the second get went out on the stale connection";
}

// A get held behind its origin's first get keeps its limit from the
// perform's start: the first get's handshake takes 600 ms, the server
// answers neither get, and the held one ends at its 1000 ms, as the first
// does, not 1000 ms after it was let go.
TEST(BatchOverHttps, AHeldGetsLimitCountsFromThePerformsStart) {
  if (const auto why = orvex_test::SkipTrustingChild()) GTEST_SKIP() << *why;
  std::optional<orvex_test::TrustingNamespace> world;
  if (!orvex_test::InTrustingChild(world)) return;
  const orvex_test::TlsFiles tls = world->tls();
  Server server(Server::Script([](std::size_t connection) {
                  Reply r = Silent();
                  if (connection == 0) r.handshake_delay = milliseconds(600);
                  return r;
                }),
                tls);
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  orvex::Curl lead, held;
  lead.timeout(1000);
  held.timeout(1000);
  orvex::Batch batch;
  batch.add(lead, url).add(held, url);
  const auto start = Clock::now();
  batch.perform();
  const auto took = Clock::now() - start;
  for (const orvex::Curl* c : {&lead, &held}) {
    EXPECT_EQ(c->lastresult(), CURLE_OPERATION_TIMEDOUT) << c->lasterror();
  }
  const auto ms = std::chrono::duration_cast<milliseconds>(took).count();
  EXPECT_GE(ms, 950);
  EXPECT_LT(ms, 1400) << "the held get's limit began when it was let go";
  ASSERT_EQ(server.accepted(), 2U) << "the held get was never let go";
  EXPECT_GE(server.timings()[1].accepted - start, milliseconds(550));
}

// A first get that fails before its connection is up (its limit is over
// during the slow handshake) hands the hold to the next get, which leads in
// its place: gets without limits still end, answered.
TEST(BatchOverHttps, AFirstGetThatFailsBeforeItsConnectionIsUpHandsTheHoldOn) {
  if (const auto why = orvex_test::SkipTrustingChild()) GTEST_SKIP() << *why;
  std::optional<orvex_test::TrustingNamespace> world;
  if (!orvex_test::InTrustingChild(world)) return;
  const orvex_test::TlsFiles tls = world->tls();
  Server server(Server::Script([](std::size_t connection) {
                  Reply r = Answer("answered");
                  if (connection == 0) r.handshake_delay = milliseconds(600);
                  return r;
                }),
                tls);
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  orvex::Curl lead, second, third;
  lead.timeout(100);
  orvex::Batch batch;
  batch.add(lead, url).add(second, url).add(third, url);
  // A bound on the gets without limits: a hold never handed on would keep
  // them waiting for good.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(milliseconds(10));
    if (!done) batch.cancel();
  });
  batch.perform();
  done = true;
  watchdog.join();
  EXPECT_EQ(lead.lastresult(), CURLE_OPERATION_TIMEDOUT) << lead.lasterror();
  for (const orvex::Curl* c : {&second, &third}) {
    EXPECT_EQ(c->lastresult(), CURLE_OK) << c->lasterror();
    EXPECT_EQ(c->laststatus(), 200);
    EXPECT_EQ(c->lastbody(), "answered");
  }
}

}  // namespace
