// A batch's connections as the servers record them, once per TLS flavour of
// libcurl: over HTTP/2 (nginx, its log's connection numbers) gets to one
// origin share one connection, also after the server ended an idle one,
// also far past the server's streams per connection, also with gets added
// as others end; over HTTP/1.1 (the test host's own server) they run side by
// side, one connection each, kept for the next perform. orvex-probe makes
// the gets and reports each one.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "hosted.hpp"
#include "testworld/world.hpp"

namespace {

using orvex_test::Flavour;
using orvex_test::HostRun;
using orvex_test::ReadProbeReports;
using orvex_test::Target;
using orvex_test::WorldBody;

// nginx's connection numbers, from the first field of each log line.
std::set<std::string> NginxConnections(const HostRun& run) {
  std::set<std::string> connections;
  for (const auto& line : run.record.nginx_log) connections.insert(line.substr(0, line.find(' ')));
  return connections;
}

// What the probe said its slowest perform took, in ms; -1 when it did not.
double SlowestPerform(const std::string& err) {
  const std::string label = "slowest perform: ";
  const auto at = err.find(label);
  return at == std::string::npos ? -1 : std::strtod(err.c_str() + at + label.size(), nullptr);
}

class BatchConnections : public orvex_test::FlavouredTest<Flavour> {
 protected:
  void SetUp() override {
    orvex_test::FlavouredTest<Flavour>::SetUp();
    if (IsSkipped()) return;
    if (access("/usr/sbin/nginx", X_OK) != 0) nginx_ = false;
  }
  // The probe of this flavour with `flags`, each get bounded by the tests'
  // own limit, not the program's 600 ms: this is about connections.
  std::vector<std::string> Probe(std::vector<std::string> flags) const {
    flags.insert(flags.begin(), flavour().probe);
    flags.insert(flags.end(), {"--timeout", std::to_string(orvex_test::kSafetyMs), Target().url});
    return flags;
  }
  // Every one of `count` gets reported whole.
  static void EveryGetWhole(const HostRun& run, std::size_t count) {
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    const auto reports = ReadProbeReports(run.result.out);
    ASSERT_EQ(reports.size(), count) << run.result.err;
    std::size_t whole = 0;
    for (const auto& r : reports) {
      if (r.result == CURLE_OK && r.status == 200 && r.body == WorldBody()) ++whole;
    }
    EXPECT_EQ(whole, count) << "the first: " << reports.front().error;
  }
  bool nginx_ = true;
};

#define NEED_NGINX() \
  if (!nginx_) GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)"

// nginx ends an idle HTTP/2 connection with GOAWAY, then closes it: the
// next perform's gets to the origin set up one connection and share it.
TEST_P(BatchConnections, AfterTheServerEndedAnIdleConnectionTheNextGetsShareOneNew) {
  NEED_NGINX();
  const HostRun run = Host("nginx-idle-close", Probe({"--gets", "2", "--batch", "16", "--pause", "1500"}));
  EveryGetWhole(run, 32);
  EXPECT_EQ(orvex_test::WholeHttp2Gets(run.record), 32U);
  EXPECT_EQ(NginxConnections(run).size(), 2U) << ::testing::PrintToString(run.record.nginx_log);
}

// Past nginx's 128 streams a connection: the extra gets wait for streams of
// the connection rather than each opening one.
TEST_P(BatchConnections, AThousandGetsInOnePerformRunOnAFewConnections) {
  NEED_NGINX();
  const HostRun run = Host("nginx", Probe({"--batch", "1000"}));
  EveryGetWhole(run, 1000);
  EXPECT_EQ(orvex_test::WholeHttp2Gets(run.record), 1000U);
  EXPECT_LE(NginxConnections(run).size(), 8U);
}

// Each get's done adds the next, 16 in flight, ending in whatever order the
// machine's load makes: all of them streams of one connection, which nginx
// ends only after its 1000th request (keepalive_requests).
TEST_P(BatchConnections, AWindowOfGetsAddedFromDoneRunsOnOneConnection) {
  NEED_NGINX();
  const HostRun run = Host("nginx", Probe({"--gets", "1000", "--window", "16"}));
  EveryGetWhole(run, 1000);
  EXPECT_EQ(orvex_test::WholeHttp2Gets(run.record), 1000U);
  EXPECT_EQ(NginxConnections(run).size(), 1U) << ::testing::PrintToString(run.record.nginx_log);
}

// nginx ends a connection with GOAWAY after its 1000th request, with a
// window's hundred gets on it: those past its last stream, and those added
// meanwhile, wait for one new connection and share it rather than opening
// one each (libcurl 7.88 shares no connection still in its handshake, and
// this nginx takes 64 at once): every get whole, a connection per 1000.
TEST_P(BatchConnections, AWindowOfAHundredMovesToOneNewConnectionAtEachGoaway) {
  NEED_NGINX();
  const HostRun run = Host("nginx", Probe({"--gets", "10000", "--window", "100"}));
  EveryGetWhole(run, 10000);
  EXPECT_EQ(orvex_test::WholeHttp2Gets(run.record), 10000U);
  EXPECT_EQ(NginxConnections(run).size(), 10U);
}

// Performs of 100 gets one after another, on a connection that nginx ends
// every 1000 requests: none takes long.
TEST_P(BatchConnections, NoPerformWaitsPastItsLastResponse) {
  NEED_NGINX();
  const HostRun run = Host("nginx", Probe({"--gets", "100", "--batch", "100"}));
  EveryGetWhole(run, 10000);
  const double slowest = SlowestPerform(run.result.err);
  ASSERT_GE(slowest, 0) << run.result.err;
  EXPECT_LT(slowest, 250) << "a perform waited on libcurl past its work";
  // nginx ends a connection with GOAWAY after its 1000th request: the next
  // gets share one new connection, instead of a handshake each.
  EXPECT_EQ(NginxConnections(run).size(), 10U);
}

// Gets held behind an origin whose TLS handshake never ends, most of them
// by the batch (past one connection's streams), end at their own limit, all
// of them, and at once: none waits for the others.
TEST_P(BatchConnections, GetsHeldBehindAHandshakeThatNeverEndsEndAtTheirLimit) {
#ifdef ORVEX_SANITIZED
  const int gets = 3000;  // each get's easy handle costs a sanitizer far more
#else
  const int gets = 30000;
#endif
  std::vector<std::string> flags = {flavour().probe, "--batch", std::to_string(gets),
                                    "--timeout",     "300",     Target().url};
  const HostRun run = Host("handshake-stall", flags);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  const auto reports = ReadProbeReports(run.result.out);
  ASSERT_EQ(reports.size(), static_cast<std::size_t>(gets)) << run.result.err;
  std::size_t timedout = 0;
  for (const auto& r : reports) {
    if (r.result == CURLE_OPERATION_TIMEDOUT && r.error.find("timed out after") != std::string::npos)
      ++timedout;
  }
  EXPECT_EQ(timedout, reports.size()) << reports.front().error;
  const double slowest = SlowestPerform(run.result.err);
  ASSERT_GE(slowest, 0) << run.result.err;
  EXPECT_LT(slowest, 2000) << "a held get outlived its limit";
}

// TLS 1.3 records that carry no application data, sent after each answer,
// leave the kept connections clean: the next perform's gets go out on the
// same four. The batch's end, whose connections read the last ticket as
// they close, touches nothing it has freed (the ASan build shows it).
TEST_P(BatchConnections, TlsRecordsWithoutDataAfterAnAnswerLeaveTheConnectionsKept) {
  for (const char* behaviour : {"ticket-after", "key-update-after", "key-update-asked-after"}) {
    SCOPED_TRACE(behaviour);
    const HostRun run = Host(behaviour, Probe({"--gets", "2", "--batch", "4", "--pause", "100"}));
    EveryGetWhole(run, 8);
    // The same four, however the second perform's gets fall on them.
    EXPECT_EQ(run.record.connections.size(), 4U);
    std::size_t requests = 0;
    for (const auto& received : run.record.connections) requests += orvex_test::Requests(received).size();
    EXPECT_EQ(requests, 8U);
  }
}

// Over HTTP/1.1 each get runs on a connection of its own, side by side, and
// the next perform's gets reuse them: with no limit 16, with
// maxconnections(4) at most 4, none new.
TEST_P(BatchConnections, OverHttp1GetsRunSideBySideAndTheNextPerformOpensNone) {
  struct Case {
    const char* limit;
    std::size_t connections;
  };
  for (const Case c : {Case{"0", 16}, Case{"4", 4}}) {
    SCOPED_TRACE(std::string("maxconnections ") + c.limit);
    const HostRun run =
        Host("keep-alive", Probe({"--gets", "2", "--batch", "16", "--maxconn", c.limit}), {"--delay", "50"});
    EveryGetWhole(run, 32);
    const auto& connections = run.record.connections;
    EXPECT_EQ(connections.size(), c.connections);
    std::size_t requests = 0;
    for (const auto& received : connections) requests += orvex_test::Requests(received).size();
    EXPECT_EQ(requests, 32U);
  }
}

INSTANTIATE_TEST_SUITE_P(Flavours, BatchConnections, ::testing::ValuesIn(orvex_test::Flavours()),
                         orvex_test::FlavourName);

}  // namespace
