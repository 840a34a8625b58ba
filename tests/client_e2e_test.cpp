// The client's own operations over real HTTPS, once per TLS flavour of
// libcurl, inside namespaces where the program's host resolves to a local TLS
// server (or nginx): connection reuse, libcurl's error texts, and which CA
// certificates it trusts, with a CA added the way Debian's administrators add
// one. orvex-probe reports one line per get.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hosted.hpp"
#include "support/behaviours.hpp"
#include "support/world.hpp"

namespace {

using orvex_test::Count;
using orvex_test::Flavour;
using orvex_test::HostRun;
using orvex_test::Target;
using orvex_test::WorldBody;

struct Report {
  std::string result, status, body, error;  // as the probe printed them, "key=" cut off
};

std::vector<Report> Reports(const std::string& out) {
  std::vector<Report> reports;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Report r;
    std::istringstream words(line);
    std::string bytes;
    words >> r.result >> r.status >> bytes >> r.body;
    const auto error = line.find(" error=");
    if (error != std::string::npos) r.error = line.substr(error + 7);
    for (std::string* field : {&r.result, &r.status, &r.body}) field->erase(0, field->find('=') + 1);
    reports.push_back(r);
  }
  return reports;
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  for (const char c : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    hex += two;
  }
  return hex;
}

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
  static std::string Request() {
    return "GET " + Target().path_and_query + " HTTP/1.1\r\nHost: " + Target().authority +
           "\r\nAccept: */*\r\n\r\n";
  }
};

TEST_P(ClientOverHttps, ThreeGetsShareOneConnectionOnlyWithReuse) {
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
    std::vector<std::string> flags = {"--gets", "3"};
    if (reuse) flags.emplace_back("--reuse");
    const HostRun run = Host("keep-alive", Probe(flags));
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    const auto reports = Reports(run.result.out);
    ASSERT_EQ(reports.size(), 3U) << run.result.out;
    for (const auto& r : reports) {
      EXPECT_EQ(r.result, "0") << r.error;
      EXPECT_EQ(r.status, "200");
      EXPECT_EQ(r.body, Hex(WorldBody()));
      EXPECT_EQ(r.error, "");
    }
    const std::string end = "--- end of connection ---\n";
    const std::string expected =
        reuse ? Request() + Request() + Request() + end : Request() + end + Request() + end + Request() + end;
    EXPECT_EQ(run.record, expected);
  }
}

// A second response that nobody asked for, after each answer: 100 ms later
// (it waits on the socket) or in the body's TLS record (the TLS library
// holds it, decrypted, and the socket shows nothing). The next get, 300 ms
// later, gets its own answer on a new connection.
TEST_P(ClientOverHttps, BytesNobodyAskedForNeverAnswerTheNextGet) {
  for (const char* behaviour : {"stale", "stale-in-record"}) {
    SCOPED_TRACE(behaviour);
    const HostRun run = Host(behaviour, Probe({"--gets", "2", "--reuse", "--pause", "300"}));
    const auto reports = Reports(run.result.out);
    ASSERT_EQ(reports.size(), 2U) << run.result.out << run.result.err;
    for (const auto& r : reports) {
      EXPECT_EQ(r.result, "0") << r.error;
      EXPECT_EQ(r.body, Hex(WorldBody())) << (r.body == Hex(orvex_test::kStaleBody) ? "STALE" : "");
    }
    const std::string end = "--- end of connection ---\n";
    EXPECT_EQ(run.record, Request() + end + Request() + end);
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
      const auto reports = Reports(run.result.out);
      ASSERT_EQ(reports.size(), 3U) << run.result.out << run.result.err;
      for (const auto& r : reports) EXPECT_EQ(r.result, "0") << r.error;
      std::string resumed;  // the last field of each connection's line
      std::istringstream lines(orvex_test::ReadFile(timeline));
      for (std::string line; std::getline(lines, line);) resumed += line.substr(line.rfind(' ') + 1);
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
    const auto reports = Reports(run.result.out);
    ASSERT_EQ(reports.size(), 3U) << run.result.out;
    for (const auto& r : reports) {
      EXPECT_EQ(r.result, "0") << r.error;
      EXPECT_EQ(r.body, Hex(WorldBody()));
    }
    const std::string& log = run.record;  // nginx's access log
    const std::string line = "\"GET " + Target().path_and_query + " HTTP/2.0\" 200 " +
                             std::to_string(WorldBody().size()) + " HTTP/2.0\n";
    EXPECT_EQ(Count(log, line), 3U) << log;
    std::set<std::string> connections;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) connections.insert(line.substr(0, line.find(' ')));
    EXPECT_EQ(connections.size(), reuse ? 1U : 3U) << log;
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
    const auto reports = Reports(run.result.out);
    ASSERT_EQ(reports.size(), 1U) << run.result.out << run.result.err;
    EXPECT_EQ(reports[0].result, std::to_string(c.code)) << reports[0].error;
    EXPECT_NE(reports[0].error.find(c.words), std::string::npos) << reports[0].error;
    EXPECT_EQ(reports[0].body, "");
  }
  const HostRun run = Host("answer", Probe({"--gets", "2"}));
  const auto reports = Reports(run.result.out);
  ASSERT_EQ(reports.size(), 2U) << run.result.out;
  for (const auto& r : reports) {
    EXPECT_EQ(r.result, "0");
    EXPECT_EQ(r.error, "");
  }
}

// A CA added the Debian way (a file in /usr/local/share/ca-certificates and
// update-ca-certificates) over the system's real /etc/ssl/certs: hashed
// links, per-CA files and the bundle. What is trusted is what it was before
// the client read the bundle alone: the added CA, and nothing else.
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
    const auto reports = Reports(run.result.out);
    ASSERT_EQ(reports.size(), 1U) << run.result.out << run.result.err;
    EXPECT_EQ(reports[0].result, std::to_string(c.code)) << reports[0].error;
    if (c.code == CURLE_OK) {
      EXPECT_EQ(reports[0].body, Hex(WorldBody()));
    }
  }
}

TEST_P(DebianCa, ProgramPrintsEveryBody) {
  const HostRun run = Host("answer", {flavour().fetch}, kTrustDebian);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(run.result.out == orvex_test::Repeat(WorldBody() + "\n\n", Target().tasks)) << run.result.out;
}

// GnuTLS reads every file in the directory, so a CA copied there by hand,
// with no update-ca-certificates run, is trusted by libcurl's defaults. It
// stays trusted: the directory is newer than its bundle then, and the client
// leaves libcurl's defaults alone. Here the CA copied in is the one that
// signed the server's certificate, and nobody added.
TEST_P(DebianCa, CaPutThereByHandStaysTrusted) {
  if (!gnutls()) GTEST_SKIP() << flavour().name << " finds CAs in a directory by hashed names only";
  for (const bool by_hand : {false, true}) {
    SCOPED_TRACE(by_hand ? "copied in by hand" : "not there");
    const std::string probe = std::string(flavour().probe) + " " + Target().url;
    const std::string copy = "cp \"$ORVEX_TESTHOST_WORLD/untrusted-ca.pem\" /etc/ssl/certs/by-hand.pem && ";
    const HostRun run =
        Host("untrusted-ca", {"sh", "-c", (by_hand ? copy : std::string()) + "exec " + probe}, kTrustDebian);
    const auto reports = Reports(run.result.out);
    ASSERT_EQ(reports.size(), 1U) << run.result.out << run.result.err;
    EXPECT_EQ(reports[0].result, std::to_string(by_hand ? CURLE_OK : CURLE_PEER_FAILED_VERIFICATION))
        << reports[0].error;
  }
}

// Where libcurl names only a CA directory (Debian's GnuTLS build), the client
// reads the bundle in it, once, instead of every file there. GnuTLS says
// which file it verified against. What libcurl names is read from this
// test's own libcurl, so the case runs where that is the GnuTLS flavour too.
TEST_P(DebianCa, GnuTlsReadsTheBundleNotTheDirectory) {
  if (!gnutls())
    GTEST_SKIP() << "the " << flavour().name << " flavour names a CA bundle file: nothing to change";
  const std::string tls = curl_version_info(CURLVERSION_NOW)->ssl_version;
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  char* file = nullptr;
  char* dir = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &file);
  curl_easy_getinfo(easy, CURLINFO_CAPATH, &dir);
  const bool only_dir =
      (file == nullptr || *file == '\0') && dir != nullptr && std::string(dir) == "/etc/ssl/certs";
  curl_easy_cleanup(easy);
  if (!only_dir || tls.rfind("GnuTLS", 0) != 0) {
    GTEST_SKIP() << "libcurl (" << tls << ") does not name /etc/ssl/certs alone here: nothing to change";
  }
  const HostRun run = Host("untrusted-ca", Probe({}), kTrustDebian);
  const auto reports = Reports(run.result.out);
  ASSERT_EQ(reports.size(), 1U) << run.result.out << run.result.err;
  EXPECT_EQ(reports[0].result, std::to_string(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_NE(reports[0].error.find("CAfile: /etc/ssl/certs/ca-certificates.crt"), std::string::npos)
      << reports[0].error;
}

INSTANTIATE_TEST_SUITE_P(Flavours, ClientOverHttps, ::testing::ValuesIn(orvex_test::Flavours()),
                         orvex_test::FlavourName);
INSTANTIATE_TEST_SUITE_P(Flavours, DebianCa, ::testing::ValuesIn(orvex_test::Flavours()),
                         orvex_test::FlavourName);

}  // namespace
