// The one retry of a get the server provably never processed, against an
// HTTP/2 server of the tests' own (tests/peer/h2_peer.py, on Debian's
// python3-h2): a kept connection whose next stream is refused, left behind
// by a GOAWAY or reset before any answer is made again and succeeds; one
// whose answer had begun is not; and none of a batch's gets that join an
// HTTP/2 connection is taken for one on a stale connection. Run in a child
// in namespaces of its own, where a throwaway CA is trusted.

#include <orvex/batch.hpp>
#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "testworld/namespace.hpp"
#include "testworld/process.hpp"
#include "testworld/server.hpp"
#include "trusting_child.hpp"

namespace {

using orvex_test::kSafetyMs;

constexpr const char* kPython = "/usr/bin/python3";

// Why the peer cannot run here, or nothing.
std::optional<std::string> PeerUnavailable() {
  const orvex_test::RunResult r =
      orvex_test::Run({kPython, "-c", "import h2"}, std::chrono::milliseconds(20000));
  if (r.status != 0) return std::string("no python3-h2 for ") + kPython + ": the HTTP/2 peer cannot run";
  return std::nullopt;
}

// The peer, running in `mode` until the object ends; its output read with
// a bound.
class Peer {
 public:
  Peer(const std::string& mode, const orvex_test::TlsFiles& tls) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    orvex_test::Spawning how;
    how.out = ends[1];
    how.own_group = true;
    pid_ = orvex_test::Spawn({kPython, ORVEX_H2_PEER, mode, tls.cert, tls.key}, how);
    ::close(ends[1]);
    out_ = ends[0];
    read_until([this] { return out_text_.find('\n') != std::string::npos; });
    port_ = std::atoi(out_text_.c_str());
  }
  ~Peer() {
    ::kill(-pid_, SIGKILL);
    orvex_test::Wait(pid_);
    ::close(out_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // The request lines so far, once `count` have come (or 5 s have gone).
  std::vector<std::string> requests(std::size_t count) {
    std::vector<std::string> lines;
    read_until([&] {
      lines.clear();
      std::size_t from = out_text_.find('\n') + 1;
      for (auto end = out_text_.find('\n', from); end != std::string::npos;
           end = out_text_.find('\n', from)) {
        lines.push_back(out_text_.substr(from, end - from));
        from = end + 1;
      }
      return lines.size() >= count;
    });
    return lines;
  }

 private:
  template <class Done>
  void read_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return;
      out_text_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string out_text_;
};

TEST(CurlRetry, AGetTheServerNeverProcessedIsMadeOnceMore) {
  if (const auto why = orvex_test::SkipTrustingChild()) GTEST_SKIP() << *why;
  if (const auto why = PeerUnavailable()) GTEST_SKIP() << *why;
  std::optional<orvex_test::TrustingNamespace> world;
  if (!orvex_test::InTrustingChild(world, orvex_test::TrustingNamespace::Trust::kAlso)) return;
  const orvex_test::TlsFiles tls = world->tls();
  struct Case {
    const char* mode;
    bool retried;  // the second get is made once more, and succeeds
  };
  const std::vector<Case> cases = {{"refused", true}, {"goaway", true}, {"reset", true}, {"partial", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Peer peer(c.mode, tls);
    ASSERT_GT(peer.port(), 0);
    const std::string base = "https://localhost:" + std::to_string(peer.port());
    orvex::Curl client;
    client.timeout(kSafetyMs);
    client.reuse(true);
    EXPECT_EQ(client.get(base + "/1"), "first");
    ASSERT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
    const std::string second = client.get(base + "/2");
    const auto requests = peer.requests(c.retried ? 3 : 2);
    std::size_t asked = 0;
    for (const auto& r : requests) asked += r.size() > 3 && r.compare(r.size() - 3, 3, " /2") == 0 ? 1 : 0;
    if (c.retried) {
      EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
      EXPECT_EQ(second, "again");
      EXPECT_EQ(asked, 2U);
    } else {
      EXPECT_NE(client.lastresult(), CURLE_OK);
      EXPECT_EQ(asked, 1U) << "a get whose answer had begun was made again";
    }
  }
}

// Gets of a batch on one HTTP/2 connection end in any order: the first
// get's answer comes last (the peer holds it until two more requests have
// come), the second's at once, and the third, added as the second ends,
// joins the first on its connection. Taken for a get handed a kept
// connection nobody noted, it would be stopped and made again on a new one.
TEST(BatchRetry, AGetJoiningAConnectionWhoseLatestGetEndedFirstGoesOutOnIt) {
  if (const auto why = orvex_test::SkipTrustingChild()) GTEST_SKIP() << *why;
  if (const auto why = PeerUnavailable()) GTEST_SKIP() << *why;
  std::optional<orvex_test::TrustingNamespace> world;
  if (!orvex_test::InTrustingChild(world, orvex_test::TrustingNamespace::Trust::kAlso)) return;
  Peer peer("late", world->tls());
  ASSERT_GT(peer.port(), 0);
  const std::string base = "https://localhost:" + std::to_string(peer.port());
  orvex::Curl first, second, third;
  for (orvex::Curl* c : {&first, &second, &third}) c->timeout(kSafetyMs);
  orvex::Batch batch;
  batch.add(first, base + "/1").add(second, base + "/2");
  bool added = false;
  batch.perform([&](orvex::Curl& ended) {
    if (&ended != &second || added) return;
    added = true;
    batch.add(third, base + "/3");
  });
  ASSERT_TRUE(added) << "the second get never ended";
  for (const orvex::Curl* c : {&first, &second, &third}) {
    EXPECT_EQ(c->lastresult(), CURLE_OK) << c->lasterror();
    EXPECT_EQ(c->lastbody(), "first") << "answered on a connection of its own";
  }
  const auto requests = peer.requests(3);
  ASSERT_EQ(requests.size(), 3U);
  for (const auto& r : requests) EXPECT_EQ(r.rfind("request 0 ", 0), 0U) << r;
}

// Two gets of a batch on a kept HTTP/2 connection, both past the last
// stream of the GOAWAY that ends it: libcurl makes both once more itself,
// and the second, finding the first's new connection in its handshake,
// would open one of its own (libcurl 7.88 shares none before it is up).
// The batch stops it at its socket and makes it again to wait for that
// connection: both answered, on one new connection.
TEST(BatchRetry, GetsAGoawayLeftUnprocessedShareOneNewConnection) {
  if (const auto why = orvex_test::SkipTrustingChild()) GTEST_SKIP() << *why;
  if (const auto why = PeerUnavailable()) GTEST_SKIP() << *why;
  std::optional<orvex_test::TrustingNamespace> world;
  if (!orvex_test::InTrustingChild(world, orvex_test::TrustingNamespace::Trust::kAlso)) return;
  Peer peer("goaway-two", world->tls());
  ASSERT_GT(peer.port(), 0);
  const std::string base = "https://localhost:" + std::to_string(peer.port());
  orvex::Curl first, second, third;
  for (orvex::Curl* c : {&first, &second, &third}) c->timeout(kSafetyMs);
  orvex::Batch batch;
  batch.add(first, base + "/1").perform();
  ASSERT_EQ(first.lastbody(), "first") << first.lasterror();
  batch.add(second, base + "/2").add(third, base + "/3").perform();
  for (const orvex::Curl* c : {&second, &third}) {
    EXPECT_EQ(c->lastresult(), CURLE_OK) << c->lasterror();
    EXPECT_EQ(c->lastbody(), "again");
  }
  const auto requests = peer.requests(5);
  ASSERT_EQ(requests.size(), 5U);
  std::set<std::string> connections;  // "request CONNECTION STREAM PATH"
  for (const auto& r : requests) connections.insert(r.substr(0, r.find(' ', r.find(' ') + 1)));
  EXPECT_EQ(connections.size(), 2U) << ::testing::PrintToString(requests);
}

}  // namespace
