// The CA certificates orvex trusts are libcurl's own: in every state of a
// private copy of /etc/ssl/certs (the system's, with a CA added the Debian
// way), once per TLS flavour, orvex's result is what a plain libcurl get
// with its defaults gives in the same process, against a server whose
// certificate chains to a CA that is there or not. orvex-trust-probe lays
// the state and makes both gets (testworld/trust_probe.cpp), and can change
// it between two gets of one process.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hosted.hpp"
#include "testworld/world.hpp"

namespace {

using orvex_test::Flavour;
using orvex_test::HostRun;

// The probe's line, keyed by what stands before each '='.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

struct State {
  const char* state;  // the probe's
  const char*
      behaviour;  // the test host's: "answer" shows the added CA's certificate, "untrusted-ca" another's
  CURLcode gnutls_libcurl;  // what Debian's GnuTLS libcurl says there with its defaults
  bool bundle_alone;        // orvex reads the bundle alone there (GnuTLS): the same trust, found safe
};

// The names in the probe's comma-separated list.
std::set<std::string> Names(const std::string& list) {
  std::set<std::string> names;
  std::istringstream in(list);
  for (std::string name; std::getline(in, name, ',');) names.insert(name);
  return names;
}

class SystemCa : public orvex_test::FlavouredTest<Flavour> {
 protected:
  void SetUp() override {
    FlavouredTest::SetUp();
    if (IsSkipped()) return;
    if (access("/usr/sbin/update-ca-certificates", X_OK) != 0 ||
        !std::filesystem::is_regular_file("/etc/ssl/certs/ca-certificates.crt")) {
      GTEST_SKIP() << "no update-ca-certificates or system CA bundle (Debian package ca-certificates)";
    }
  }
  bool gnutls() const { return std::string(flavour().name) == "gnutls"; }

  // Runs the probe in each state, with `more` of its options; false when
  // uid 65534 cannot be had here.
  bool Check(const std::vector<State>& states, bool nobody, const std::vector<std::string>& more = {}) {
    const char* probe = gnutls() ? ORVEX_TRUST_PROBE_GNUTLS : ORVEX_TRUST_PROBE_OPENSSL;
    for (const auto& s : states) {
      SCOPED_TRACE(std::string(s.state) + ", " + s.behaviour + (nobody ? ", as uid 65534" : ""));
      std::vector<std::string> program = {probe};
      // A state "A>B" is A before the first get and B after it.
      const std::string state = s.state;
      const auto then = state.find('>');
      program.insert(program.end(), {"--state", state.substr(0, then)});
      if (then != std::string::npos) program.insert(program.end(), {"--then", state.substr(then + 1)});
      program.insert(program.end(), more.begin(), more.end());
      if (nobody) program.emplace_back("--as-nobody");
      program.push_back(orvex_test::Target().url);
      const HostRun run = Host(s.behaviour, program, {"--trust", "debian"});
      if (run.result.status == 3) {
        unmapped_ = run.result.out;
        return false;
      }
      EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
      auto got = Fields(run.result.out);
      EXPECT_EQ(got["orvex"], got["libcurl"]) << run.result.out;
      if (then == std::string::npos) {
        EXPECT_EQ(got["first"], got["orvex"]) << run.result.out;
      } else {
        EXPECT_EQ(got["changed"], got["libcurl"]) << run.result.out;
      }
      if (gnutls()) {
        EXPECT_EQ(got["libcurl"], std::to_string(s.gnutls_libcurl)) << run.result.out;
      }
      if (gnutls() && s.bundle_alone) {
        // The bundle, and not the directory as well: CAPATH is cleared.
        EXPECT_EQ(got["orvex_opens"], "ca-certificates.crt") << run.result.out;
        EXPECT_EQ(Names(got["libcurl_opens"]).count("."), 1U) << run.result.out;
      } else {
        // libcurl's own CA settings, untouched.
        EXPECT_EQ(got["orvex_opens"], got["libcurl_opens"]) << run.result.out;
      }
    }
    return true;
  }
  std::string unmapped_;
};

// In the words: where orvex used to trust less than libcurl (a CA
// put there by hand, a bundle that no longer holds what the directory does)
// and where the bundle may stand in.
TEST_P(SystemCa, OrvexTrustsWhatLibcurlTrustsInEveryState) {
  Check(
      {
          {"debian", "answer", CURLE_OK, true},
          {"debian", "untrusted-ca", CURLE_PEER_FAILED_VERIFICATION, true},
          {"by-hand", "untrusted-ca", CURLE_OK, false},
          {"by-hand-then-update", "untrusted-ca", CURLE_OK, false},
          {"appended", "untrusted-ca", CURLE_OK, false},
          {"bundle-emptied", "answer", CURLE_OK, false},
          {"bundle-without-ca", "answer", CURLE_OK, false},
          {"bundle-bad-cert", "answer", CURLE_OK, false},
          {"bundle-directory", "answer", CURLE_OK, false},
          {"bundle-directory-alone", "answer", CURLE_PEER_FAILED_VERIFICATION, false},
          {"dangling", "answer", CURLE_OK, true},
          {"subdirectory", "untrusted-ca", CURLE_PEER_FAILED_VERIFICATION, true},
      },
      false);
}

// What this process may read, not what is there: a bundle it cannot read
// beside a directory it can, and a directory it may not list.
TEST_P(SystemCa, OrvexTrustsWhatLibcurlTrustsForAnotherUser) {
  const bool ran = Check(
      {
          {"debian", "answer", CURLE_OK, true},
          {"bundle-unreadable", "answer", CURLE_OK, false},
          {"dir-0711", "answer", CURLE_PEER_FAILED_VERIFICATION, false},
      },
      true);
  if (!ran)
    GTEST_SKIP() << "uid 65534 is not mapped in the test host's namespace (it is when it runs as root): "
                 << unmapped_;
}

// The store changed after the process's first get (A>B: A, then B): the
// next get trusts what libcurl trusts then, both ways.
TEST_P(SystemCa, OrvexFollowsTheStoreAfterItsFirstGet) {
  Check(
      {
          {"debian>by-hand", "untrusted-ca", CURLE_OK, false},
          {"by-hand>update", "untrusted-ca", CURLE_OK, false},
          {"debian>bundle-bad-cert", "answer", CURLE_OK, false},
          {"debian>bundle-without-ca", "answer", CURLE_OK, false},
          {"bundle-without-ca>update", "answer", CURLE_OK, true},
      },
      false);
}

// Four threads make their first gets at once: each has the one verdict.
TEST_P(SystemCa, ThreadsMakingTheirFirstGetsAtOnceAllTrustAlike) {
  Check(
      {
          {"debian", "answer", CURLE_OK, true},
          {"by-hand", "untrusted-ca", CURLE_OK, false},
          {"bundle-bad-cert", "answer", CURLE_OK, false},
      },
      false, {"--threads", "4"});
}

INSTANTIATE_TEST_SUITE_P(Flavours, SystemCa, ::testing::ValuesIn(orvex_test::Flavours()),
                         orvex_test::FlavourName);

}  // namespace
