// The client's own operations over real HTTPS, once per TLS flavour of
// libcurl, inside namespaces where the program's host resolves to a local TLS
// server (or nginx): connection reuse, libcurl's error texts, and which CA
// certificates it trusts, with a CA added the way Debian's administrators add
// one. orvex-probe reports each get.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "hosted.hpp"
#include "testworld/behaviours.hpp"
#include "testworld/world.hpp"

namespace {

using orvex_test::Flavour;
using orvex_test::HostRun;
using orvex_test::ReadProbeReports;
using orvex_test::Target;
using orvex_test::TargetRequest;
using orvex_test::WorldBody;

class ClientOverHttps : public orvex_test::FlavouredTest<Flavour> {
 protected:
  // The probe of this flavour with `flags`, getting `url`.
  std::vector<std::string> Probe(std::vector<std::string> flags,
                                 const std::string& url = Target().url) const {
    flags.insert(flags.begin(), flavour().probe);
    flags.push_back(url);
    return flags;
  }
  bool gnutls() const { return std::string(flavour().name) == "gnutls"; }
};

TEST_P(ClientOverHttps, ThreeGetsShareOneConnectionOnlyWithReuse) {
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
    std::vector<std::string> flags = {"--gets", "3"};
    if (reuse) flags.emplace_back("--reuse");
    const HostRun run = Host("keep-alive", Probe(flags));
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    const auto reports = ReadProbeReports(run.result.out);
    ASSERT_EQ(reports.size(), 3U) << run.result.out;
    for (const auto& r : reports) {
      EXPECT_EQ(r.result, CURLE_OK) << r.error;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, WorldBody());
      EXPECT_EQ(r.error, "");
    }
    const std::string request = TargetRequest();
    const std::vector<std::string> expected = reuse ? std::vector<std::string>{request + request + request}
                                                    : std::vector<std::string>{request, request, request};
    EXPECT_EQ(run.record.connections, expected);
  }
}

// A second response that nobody asked for, after each answer: 100 ms later
// (it waits on the socket, also behind a TLS 1.3 session ticket) or in the
// body's TLS record (the TLS library holds it, decrypted, and the socket
// shows nothing). The next get, 300 ms later, gets its own answer on a new
// connection.
TEST_P(ClientOverHttps, BytesNobodyAskedForNeverAnswerTheNextGet) {
  for (const char* behaviour : {"stale", "stale-in-record", "ticket-then-stale"}) {
    SCOPED_TRACE(behaviour);
    const HostRun run = Host(behaviour, Probe({"--gets", "2", "--reuse", "--pause", "300"}));
    const auto reports = ReadProbeReports(run.result.out);
    ASSERT_EQ(reports.size(), 2U) << run.result.out << run.result.err;
    for (const auto& r : reports) {
      EXPECT_EQ(r.result, CURLE_OK) << r.error;
      EXPECT_EQ(r.body, WorldBody()) << (r.body == orvex_test::kStaleBody ? "STALE" : "");
    }
    const std::vector<std::string> expected(2, TargetRequest());
    EXPECT_EQ(run.record.connections, expected);
  }
}

// TLS 1.3 records that carry no application data, waiting on the kept
// connection when the next get comes, leave it clean: three gets, one
// connection, also when the KeyUpdate asks for one back (the TLS library
// sends it with the next request).
TEST_P(ClientOverHttps, TlsRecordsWithoutDataLeaveAKeptConnectionClean) {
  for (const char* behaviour : {"ticket-after", "key-update-after", "key-update-asked-after"}) {
    SCOPED_TRACE(behaviour);
    const HostRun run = Host(behaviour, Probe({"--gets", "3", "--reuse", "--pause", "100"}));
    const auto reports = ReadProbeReports(run.result.out);
    ASSERT_EQ(reports.size(), 3U) << run.result.out << run.result.err;
    for (const auto& r : reports) {
      EXPECT_EQ(r.result, CURLE_OK) << r.error;
      EXPECT_EQ(r.body, WorldBody());
    }
    const std::string request = TargetRequest();
    EXPECT_EQ(run.record.connections, std::vector<std::string>{request + request + request});
  }
}

// The test host's server closes every connection after its answer: with
// reuse, each get after the first resumes the TLS session that the one
// before it was given, as the server's handshakes show; without, none does.
// Over TLS 1.3 the GnuTLS flavour resumes none (libcurl 7.88 keeps the
// session as the handshake leaves it, before the server's ticket comes), as
// the README says: this row fails when a libcurl does.
TEST_P(ClientOverHttps, ReuseResumesTheTlsSessionOnEachNewConnection) {
  for (const char* behaviour : {"tls12", "answer"}) {
    const bool tls13 = std::string(behaviour) == "answer";
    for (const bool reuse : {true, false}) {
      SCOPED_TRACE(std::string(tls13 ? "TLS 1.3" : "TLS 1.2") + (reuse ? ", reuse on" : ", reuse off"));
      std::vector<std::string> flags = {"--gets", "3"};
      if (reuse) flags.emplace_back("--reuse");
      const std::string timeline = dir_->file("timeline");
      std::filesystem::remove(timeline);
      const HostRun run = Host(behaviour, Probe(flags), {"--timeline", timeline});
      const auto reports = ReadProbeReports(run.result.out);
      ASSERT_EQ(reports.size(), 3U) << run.result.out << run.result.err;
      for (const auto& r : reports) EXPECT_EQ(r.result, CURLE_OK) << r.error;
      std::string resumed;  // each connection's, in turn
      for (const auto& c : orvex_test::ReadTimeline(orvex_test::ReadFile(timeline)))
        resumed += c.resumed ? '1' : '0';
      const bool resumes = reuse && !(tls13 && gnutls());
      EXPECT_EQ(resumed, resumes ? "011" : "000") << "connections 1, 2, 3: 1 where the handshake resumed";
    }
  }
}

// nginx speaks HTTP/2 here: the three gets are three streams of one
// connection, as its log's connection numbers show.
TEST_P(ClientOverHttps, ReuseKeepsOneHttp2ConnectionWithNginx) {
  if (access("/usr/sbin/nginx", X_OK) != 0)
    GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
    std::vector<std::string> flags = {"--gets", "3"};
    if (reuse) flags.emplace_back("--reuse");
    const HostRun run = Host("nginx", Probe(flags));
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    const auto reports = ReadProbeReports(run.result.out);
    ASSERT_EQ(reports.size(), 3U) << run.result.out;
    for (const auto& r : reports) {
      EXPECT_EQ(r.result, CURLE_OK) << r.error;
      EXPECT_EQ(r.body, WorldBody());
    }
    const auto& log = run.record.nginx_log;
    EXPECT_EQ(orvex_test::WholeHttp2Gets(run.record), 3U) << ::testing::PrintToString(log);
    std::set<std::string> connections;
    for (const auto& line : log) connections.insert(line.substr(0, line.find(' ')));
    EXPECT_EQ(connections.size(), reuse ? 1U : 3U) << ::testing::PrintToString(log);
  }
}

// Through one batch, 16 gets at once are 16 streams of one connection, and a
// second perform of 16 more uses it again: the connection is the batch's.
TEST_P(ClientOverHttps, BatchMultiplexesItsGetsOverOneHttp2ConnectionWithNginx) {
  if (access("/usr/sbin/nginx", X_OK) != 0)
    GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
  // Its own bound, not the program's 600 ms: this is about connections, and
  // 16 TLS gets at once under a sanitizer may take longer.
  const std::string limit = std::to_string(orvex_test::kSafetyMs);
  const HostRun run = Host("nginx", Probe({"--gets", "2", "--batch", "16", "--timeout", limit}));
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  const auto reports = ReadProbeReports(run.result.out);
  ASSERT_EQ(reports.size(), 32U) << run.result.out;
  for (const auto& r : reports) {
    EXPECT_EQ(r.result, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, WorldBody());
  }
  const auto& log = run.record.nginx_log;
  EXPECT_EQ(orvex_test::WholeHttp2Gets(run.record), 32U) << ::testing::PrintToString(log);
  std::set<std::string> connections;
  for (const auto& entry : log) connections.insert(entry.substr(0, entry.find(' ')));
  EXPECT_EQ(connections.size(), 1U) << ::testing::PrintToString(log);
}

// An origin that spoke HTTP/2 to the last perform, whose connection nginx
// has closed since (idle past its 1 s keepalive_timeout): the next perform's
// 16 gets share one new connection again, rather than each opening its own
// because the origin was known to multiplex.
TEST_P(ClientOverHttps, BatchSharesANewHttp2ConnectionWhenTheKeptOneHasClosed) {
  if (access("/usr/sbin/nginx", X_OK) != 0)
    GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
  const std::string limit = std::to_string(orvex_test::kSafetyMs);
  const HostRun run =
      Host("nginx", Probe({"--gets", "2", "--batch", "16", "--pause", "1500", "--timeout", limit}),
           {"--keepalive", "1s"});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  const auto reports = ReadProbeReports(run.result.out);
  ASSERT_EQ(reports.size(), 32U) << run.result.out;
  for (const auto& r : reports) {
    EXPECT_EQ(r.result, CURLE_OK) << r.error;
    EXPECT_EQ(r.body, WorldBody());
  }
  const auto& log = run.record.nginx_log;
  ASSERT_EQ(orvex_test::WholeHttp2Gets(run.record), 32U) << ::testing::PrintToString(log);
  // nginx logs each get as it ends: the first perform's 16 come first.
  std::set<std::string> first, second;
  for (std::size_t i = 0; i < log.size(); ++i)
    (i < 16 ? first : second).insert(log[i].substr(0, log[i].find(' ')));
  EXPECT_EQ(first.size(), 1U) << ::testing::PrintToString(log);
  EXPECT_EQ(second.size(), 1U) << "connections for the second perform: " << ::testing::PrintToString(log);
  for (const auto& connection : second) EXPECT_EQ(first.count(connection), 0U) << "nginx kept it open";
}

// Gets held back until their origin's first connection is up still end at
// their own limit, with the first, when that connection never comes.
TEST_P(ClientOverHttps, BatchGetsToAServerThatNeverAnswersEndAtTheirLimit) {
  for (const char* behaviour : {"stall", "handshake-stall", "silent", "dns-blackhole"}) {
    SCOPED_TRACE(behaviour);
    const HostRun run = Host(behaviour, Probe({"--batch", "4"}));
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    const auto reports = ReadProbeReports(run.result.out);
    ASSERT_EQ(reports.size(), 4U) << run.result.out << run.result.err;
    for (const auto& r : reports) {
      EXPECT_EQ(r.result, CURLE_OPERATION_TIMEDOUT) << r.error;
      EXPECT_NE(r.error.find("timed out after"), std::string::npos) << r.error;
      EXPECT_EQ(r.body, "");
    }
    EXPECT_GE(run.result.wall.count(), Target().timeout_ms);
    EXPECT_LT(run.result.wall.count(), 2000) << "a held get outlived its limit";
  }
}

TEST_P(ClientOverHttps, ErrorTextsSayWhatFailedAndNothingAfterSuccess) {
  struct Case {
    const char* name;
    const char* behaviour;  // the test host's
    std::string url;
    CURLcode code;
    std::string words;  // in libcurl's message, whichever TLS library it uses
  };
  const std::vector<Case> cases = {
      {"a name that does not resolve", "answer", "https://nowhere.invalid/", CURLE_COULDNT_RESOLVE_HOST,
       "Could not resolve host: nowhere.invalid"},
      {"a certificate for another name", "other-name", Target().url, CURLE_PEER_FAILED_VERIFICATION,
       "target host name '" + Target().host + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun run = Host(c.behaviour, Probe({}, c.url));
    const auto reports = ReadProbeReports(run.result.out);
    ASSERT_EQ(reports.size(), 1U) << run.result.out << run.result.err;
    EXPECT_EQ(reports[0].result, c.code) << reports[0].error;
    EXPECT_NE(reports[0].error.find(c.words), std::string::npos) << reports[0].error;
    EXPECT_EQ(reports[0].body, "");
  }
  const HostRun run = Host("answer", Probe({"--gets", "2"}));
  const auto reports = ReadProbeReports(run.result.out);
  ASSERT_EQ(reports.size(), 2U) << run.result.out;
  for (const auto& r : reports) {
    EXPECT_EQ(r.result, CURLE_OK);
    EXPECT_EQ(r.error, "");
  }
}

// A body with no length ends where the server closes. Without close_notify
// the GnuTLS flavour cannot tell that close from a cut (GnuTLS guards against
// truncation) and fails the get; the OpenSSL flavour takes the close as the
// end. The whole body and the status come back either way.
TEST_P(ClientOverHttps, AnEndWithoutCloseNotifyFailsOnlyOnGnuTls) {
  const HostRun run = Host("no-close-notify", Probe({}));
  const auto reports = ReadProbeReports(run.result.out);
  ASSERT_EQ(reports.size(), 1U) << run.result.out << run.result.err;
  EXPECT_EQ(reports[0].result, gnutls() ? CURLE_RECV_ERROR : CURLE_OK) << reports[0].error;
  EXPECT_EQ(reports[0].status, 200);
  EXPECT_EQ(reports[0].body, WorldBody());
  EXPECT_EQ(reports[0].error.empty(), !gnutls()) << reports[0].error;
}

// A CA added the Debian way (a file in /usr/local/share/ca-certificates and
// update-ca-certificates) over the system's real /etc/ssl/certs: hashed
// links, per-CA files and the bundle. What is trusted is what it was before
// the client read the bundle alone: the added CA, and nothing else. The
// directory's other states, against libcurl's own answer: trust_e2e_test.cpp.
class DebianCa : public ClientOverHttps {
 protected:
  static inline const std::vector<std::string> kTrustDebian = {"--trust", "debian"};
  void SetUp() override {
    ClientOverHttps::SetUp();
    if (IsSkipped()) return;
    if (access("/usr/sbin/update-ca-certificates", X_OK) != 0 ||
        !std::filesystem::is_regular_file("/etc/ssl/certs/ca-certificates.crt")) {
      GTEST_SKIP() << "no update-ca-certificates or system CA bundle (Debian package ca-certificates)";
    }
  }
};

TEST_P(DebianCa, AddedCaIsTrustedAndNoOtherCertificateIs) {
  struct Case {
    const char* name;
    const char* behaviour;  // the test host's
    CURLcode code;
  };
  const std::vector<Case> cases = {
      {"the good certificate", "answer", CURLE_OK},
      {"a certificate from a CA nobody added", "untrusted-ca", CURLE_PEER_FAILED_VERIFICATION},
      {"a certificate for another name", "other-name", CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun run = Host(c.behaviour, Probe({}), kTrustDebian);
    const auto reports = ReadProbeReports(run.result.out);
    ASSERT_EQ(reports.size(), 1U) << run.result.out << run.result.err;
    EXPECT_EQ(reports[0].result, c.code) << reports[0].error;
    if (c.code == CURLE_OK) {
      EXPECT_EQ(reports[0].body, WorldBody());
    }
  }
}

TEST_P(DebianCa, ProgramPrintsEveryBody) {
  const HostRun run = Host("answer", {flavour().fetch}, kTrustDebian);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(orvex_test::PrintedEveryBody(run.result.out));
}

INSTANTIATE_TEST_SUITE_P(Flavours, ClientOverHttps, ::testing::ValuesIn(orvex_test::Flavours()),
                         orvex_test::FlavourName);
INSTANTIATE_TEST_SUITE_P(Flavours, DebianCa, ::testing::ValuesIn(orvex_test::Flavours()),
                         orvex_test::FlavourName);

}  // namespace
