// The client's own operations over real HTTPS, inside namespaces where the
// program's host resolves to a local TLS server (or nginx): connection
// reuse, libcurl's error texts, and which CA certificates it trusts, with a
// CA added the way Debian's administrators add one. orvex-probe reports one
// line per get.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fetch_world.hpp"

namespace {

using orvex_test::Count;
using orvex_test::FetchWorld;
using orvex_test::HostRun;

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

std::vector<std::string> Probe(std::vector<std::string> flags, const std::string& url = orvex_fetch::kUrl) {
  flags.insert(flags.begin(), ORVEX_PROBE);
  flags.push_back(url);
  return flags;
}

class ClientOverHttps : public orvex_test::WorldTest<> {
 protected:
  static std::vector<std::string> Serve(const std::string& reply) {
    return {"--hosts", "{hosts}", "--ca",   "{ca}",    "--tls", "{cert}",
            "{key}",   "--body",  "{body}", "--reply", reply};
  }
  static std::string Request() {
    return "GET /api/users/2 HTTP/1.1\r\nHost: " + orvex_test::FetchHost() + "\r\nAccept: */*\r\n\r\n";
  }
};

TEST_F(ClientOverHttps, ThreeGetsShareOneConnectionOnlyWithReuse) {
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
    std::vector<std::string> flags = {"--gets", "3"};
    if (reuse) flags.emplace_back("--reuse");
    const HostRun run = world_->Run(Serve("keepalive=1"), Probe(flags));
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    const auto reports = Reports(run.result.out);
    ASSERT_EQ(reports.size(), 3U) << run.result.out;
    for (const auto& r : reports) {
      EXPECT_EQ(r.result, "0") << r.error;
      EXPECT_EQ(r.status, "200");
      EXPECT_EQ(r.body, Hex(FetchWorld::Body()));
      EXPECT_EQ(r.error, "");
    }
    const std::string end = "--- end of connection ---\n";
    const std::string expected =
        reuse ? Request() + Request() + Request() + end : Request() + end + Request() + end + Request() + end;
    EXPECT_EQ(run.record, expected);
  }
}

// nginx speaks HTTP/2 here: the three gets are three streams of one
// connection, as its log's connection numbers show.
TEST_F(ClientOverHttps, ReuseKeepsOneHttp2ConnectionWithNginx) {
  const std::string nginx = "/usr/sbin/nginx";
  if (access(nginx.c_str(), X_OK) != 0) GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
    const std::string work = world_->file("nginx");
    std::filesystem::remove_all(work);
    std::filesystem::create_directory(work);
    orvex_test::WriteFile(work + "/nginx.conf",
                          world_->Fill(orvex_test::ReadFile(ORVEX_SOURCE_DIR "/tests/peer/nginx.conf.in")));
    std::vector<std::string> flags = {"--gets", "3"};
    if (reuse) flags.emplace_back("--reuse");
    const HostRun run =
        world_->Run({"--hosts", "{hosts}", "--ca", "{ca}", "--peer",
                     nginx + " -p " + work + " -c " + work + "/nginx.conf -e " + work + "/error.log"},
                    Probe(flags));
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    const auto reports = Reports(run.result.out);
    ASSERT_EQ(reports.size(), 3U) << run.result.out;
    for (const auto& r : reports) {
      EXPECT_EQ(r.result, "0") << r.error;
      EXPECT_EQ(r.body, Hex(FetchWorld::Body()));
    }
    const std::string log = orvex_test::ReadFile(work + "/access.log");
    EXPECT_EQ(Count(log, "\"GET /api/users/2 HTTP/2.0\" 200 25 HTTP/2.0\n"), 3U) << log;
    std::set<std::string> connections;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) connections.insert(line.substr(0, line.find(' ')));
    EXPECT_EQ(connections.size(), reuse ? 1U : 3U) << log;
  }
}

TEST_F(ClientOverHttps, ErrorTextsSayWhatFailedAndNothingAfterSuccess) {
  struct Case {
    const char* name;
    std::vector<std::string> host_args;
    std::string url;
    CURLcode code;
    std::string words;  // in libcurl's message, whichever TLS library it uses
  };
  const std::vector<Case> cases = {
      {"a name that does not resolve", Serve("status=200"), "https://nowhere.invalid/",
       CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: nowhere.invalid"},
      {"a certificate for another name",
       {"--hosts", "{hosts}", "--ca", "{wrong-ca}", "--tls", "{wrong-cert}", "{wrong-key}"},
       orvex_fetch::kUrl,
       CURLE_PEER_FAILED_VERIFICATION,
       "target host name '" + orvex_test::FetchHost() + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun run = world_->Run(c.host_args, Probe({}, c.url));
    const auto reports = Reports(run.result.out);
    ASSERT_EQ(reports.size(), 1U) << run.result.out << run.result.err;
    EXPECT_EQ(reports[0].result, std::to_string(c.code)) << reports[0].error;
    EXPECT_NE(reports[0].error.find(c.words), std::string::npos) << reports[0].error;
    EXPECT_EQ(reports[0].body, "");
  }
  const HostRun run = world_->Run(Serve("status=200"), Probe({"--gets", "2"}));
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
  void SetUp() override {
    ClientOverHttps::SetUp();
    if (IsSkipped()) return;
    if (access("/usr/sbin/update-ca-certificates", X_OK) != 0 ||
        !std::filesystem::is_regular_file("/etc/ssl/certs/ca-certificates.crt")) {
      GTEST_SKIP() << "no update-ca-certificates or system CA bundle (Debian package ca-certificates)";
    }
  }
};

TEST_F(DebianCa, AddedCaIsTrustedAndNoOtherCertificateIs) {
  struct Case {
    const char* name;
    std::vector<std::string> host_args;
    CURLcode code;
  };
  const std::vector<Case> cases = {
      {"the good certificate",
       {"--hosts", "{hosts}", "--debian-ca", "{ca}", "--tls", "{cert}", "{key}", "--body", "{body}"},
       CURLE_OK},
      {"a certificate from a CA nobody added",
       {"--hosts", "{hosts}", "--debian-ca", "{ca}", "--tls", "{untrusted-cert}", "{untrusted-key}"},
       CURLE_PEER_FAILED_VERIFICATION},
      {"a certificate for another name",
       {"--hosts", "{hosts}", "--debian-ca", "{wrong-ca}", "--tls", "{wrong-cert}", "{wrong-key}"},
       CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun run = world_->Run(c.host_args, Probe({}));
    const auto reports = Reports(run.result.out);
    ASSERT_EQ(reports.size(), 1U) << run.result.out << run.result.err;
    EXPECT_EQ(reports[0].result, std::to_string(c.code)) << reports[0].error;
    if (c.code == CURLE_OK) {
      EXPECT_EQ(reports[0].body, Hex(FetchWorld::Body()));
    }
  }
}

TEST_F(DebianCa, ProgramPrintsFourBodies) {
  const HostRun run = world_->Run(
      {"--hosts", "{hosts}", "--debian-ca", "{ca}", "--tls", "{cert}", "{key}", "--body", "{body}"},
      {ORVEX_FETCH});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  std::string four;
  for (int i = 0; i < 4; ++i) four += FetchWorld::Body() + "\n\n";
  EXPECT_TRUE(run.result.out == four) << run.result.out;
}

// GnuTLS reads every file in the directory, so a CA copied there by hand,
// with no update-ca-certificates run, is trusted by libcurl's defaults. It
// stays trusted: the directory is newer than its bundle then, and the client
// leaves libcurl's defaults alone.
TEST_F(DebianCa, CaPutThereByHandStaysTrusted) {
  const std::string tls = curl_version_info(CURLVERSION_NOW)->ssl_version;
  if (tls.rfind("GnuTLS", 0) != 0) GTEST_SKIP() << tls << " finds CAs in a directory by hashed names only";
  const std::vector<std::string> host_args = {"--hosts", "{hosts}", "--debian-ca", "{wrong-ca}", "--tls",
                                              "{cert}",  "{key}",   "--body",      "{body}"};
  for (const bool by_hand : {false, true}) {
    SCOPED_TRACE(by_hand ? "copied in by hand" : "not there");
    const std::string probe = std::string(ORVEX_PROBE) + " " + orvex_fetch::kUrl;
    const HostRun run = world_->Run(
        host_args,
        {"sh", "-c", by_hand ? "cp {ca} /etc/ssl/certs/by-hand.pem && exec " + probe : "exec " + probe});
    const auto reports = Reports(run.result.out);
    ASSERT_EQ(reports.size(), 1U) << run.result.out << run.result.err;
    EXPECT_EQ(reports[0].result, std::to_string(by_hand ? CURLE_OK : CURLE_PEER_FAILED_VERIFICATION))
        << reports[0].error;
  }
}

// Where libcurl names only a CA directory (Debian's GnuTLS build), the client
// reads the bundle in it, once, instead of every file there. GnuTLS says
// which file it verified against.
TEST_F(DebianCa, GnuTlsReadsTheBundleNotTheDirectory) {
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
  const HostRun run = world_->Run(
      {"--hosts", "{hosts}", "--debian-ca", "{ca}", "--tls", "{untrusted-cert}", "{untrusted-key}"},
      Probe({}));
  const auto reports = Reports(run.result.out);
  ASSERT_EQ(reports.size(), 1U) << run.result.out << run.result.err;
  EXPECT_EQ(reports[0].result, std::to_string(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_NE(reports[0].error.find("CAfile: /etc/ssl/certs/ca-certificates.crt"), std::string::npos)
      << reports[0].error;
}

}  // namespace
