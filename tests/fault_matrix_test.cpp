// The real orvex-fetch under network faults, over real TLS for its own host,
// once per TLS flavour of libcurl: whatever the server or the network does,
// the program prints one body per task (each empty or a byte-exact prefix of
// what was sent), says nothing on stderr, exits 0, and ends in time: each
// transfer stops at its 600 ms limit and they run at once, so a run stays
// under the bound below. orvex-probe makes one get the same way and shows
// libcurl's code for it. The faults are orvex-testhost's named behaviours.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "hosted.hpp"
#include "testworld/behaviours.hpp"
#include "testworld/world.hpp"

namespace {

using orvex_test::Flavour;
using orvex_test::HostRun;
using orvex_test::Target;
using std::chrono::milliseconds;

// The transfers run at once, each stopped at 600 ms: with the test host's
// set-up and the program's start-up and exit, a run stays under this bound, far below what they would take
// one after another (2.4 s for the program's four). ThreadSanitizer sleeps 1 s at exit while any thread still
// runs (a resolver thread left to its lookup, here), to catch races during exit.
#ifdef ORVEX_TSAN
constexpr milliseconds kRunBound{2500};
#else
constexpr milliseconds kRunBound{1500};
#endif

enum class BodyIs {
  kEmpty,
  kWhole,
  kPrefix,          // a byte-exact prefix, shorter than the body (may be empty)
  kNonEmptyPrefix,  // the same, with at least one byte
};

struct Case {
  const char* name;
  const char* behaviour;             // orvex-testhost's name for the fault
  std::vector<std::string> options;  // and more of its options
  BodyIs body;
  // libcurl's result for one such get. The GnuTLS and OpenSSL flavours
  // agree on every case here; a case where they differ lists each one's code.
  std::vector<CURLcode> codes;
  long status;  // the HTTP status it saw, 0 for none
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::vector<Case> Cases() {
  return {
      {"TcpAcceptedNeverAnswered", "stall", {}, BodyIs::kEmpty, {CURLE_OPERATION_TIMEDOUT}, 0},
      {"TlsHandshakeNeverCompletes", "handshake-stall", {}, BodyIs::kEmpty, {CURLE_OPERATION_TIMEDOUT}, 0},
      {"RequestNeverAnswered", "silent", {}, BodyIs::kEmpty, {CURLE_OPERATION_TIMEDOUT}, 0},
      {"AnswerAfterTwoSeconds", "answer", {"--delay", "2000"}, BodyIs::kEmpty, {CURLE_OPERATION_TIMEDOUT}, 0},
      {"BodyDripsPastTheLimit", "drip", {}, BodyIs::kNonEmptyPrefix, {CURLE_OPERATION_TIMEDOUT}, 200},
      {"ResetInTheMiddleOfTheBody", "reset", {}, BodyIs::kPrefix, {CURLE_RECV_ERROR}, 200},
      {"CertificateForAnotherName", "other-name", {}, BodyIs::kEmpty, {CURLE_PEER_FAILED_VERIFICATION}, 0},
      {"CertificateFromAnUntrustedCa",
       "untrusted-ca",
       {},
       BodyIs::kEmpty,
       {CURLE_PEER_FAILED_VERIFICATION},
       0},
      {"RedirectIsNotFollowed", "redirect", {}, BodyIs::kWhole, {CURLE_OK}, 302},
      {"ServerErrorBodyIsPrinted", "server-error", {}, BodyIs::kWhole, {CURLE_OK}, 500},
      {"NameResolutionNeverAnswers", "dns-blackhole", {}, BodyIs::kEmpty, {CURLE_OPERATION_TIMEDOUT}, 0},
  };
}

// The program's output, cut back into the bodies it printed; nothing when it
// is not one body per task, each followed by "\n\n" (the bodies here hold
// no LF).
std::optional<std::vector<std::string>> Bodies(const std::string& out) {
  std::vector<std::string> bodies;
  std::size_t from = 0;
  while (from < out.size()) {
    const auto end = out.find("\n\n", from);
    if (end == std::string::npos) return std::nullopt;
    bodies.push_back(out.substr(from, end - from));
    from = end + 2;
  }
  if (bodies.size() != static_cast<std::size_t>(Target().tasks)) return std::nullopt;
  return bodies;
}

class FaultMatrix : public orvex_test::FlavouredTest<std::tuple<Case, Flavour>> {
 protected:
  const Case& fault() const { return std::get<Case>(GetParam()); }
  HostRun HostFault(const std::vector<std::string>& program) const {
    return Host(fault().behaviour, program, fault().options);
  }
};

void ExpectCleanRun(const HostRun& run) {
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_LT(run.result.wall, kRunBound);
}

TEST_P(FaultMatrix, ProgramStaysBoundedAndPrintsPrefixes) {
  const Case& c = fault();
  const HostRun run = HostFault({flavour().fetch});
  ExpectCleanRun(run);
  std::cout << "[ matrix   ] " << c.name << " (" << flavour().name << "): " << run.result.wall.count()
            << " ms\n";

  const auto bodies = Bodies(run.result.out);
  ASSERT_TRUE(bodies) << "not one body per task with two LF each: " << run.result.out;
  const std::string sent = orvex_test::WorldBody();
  for (const auto& body : *bodies) {
    SCOPED_TRACE(body);
    switch (c.body) {
      case BodyIs::kEmpty:
        EXPECT_EQ(body, "");
        break;
      case BodyIs::kWhole:
        break;  // checked on the whole output below
      case BodyIs::kNonEmptyPrefix:
        EXPECT_FALSE(body.empty());
        [[fallthrough]];
      case BodyIs::kPrefix:
        EXPECT_LT(body.size(), sent.size());
        EXPECT_TRUE(sent.compare(0, body.size(), body) == 0) << "not a prefix of what was sent";
        break;
    }
  }
  if (c.body == BodyIs::kWhole) {
    EXPECT_TRUE(orvex_test::PrintedEveryBody(run.result.out));
  }
  // One connection per transfer at most, and no redirect followed.
  const auto& connections = run.record.connections;
  EXPECT_LE(connections.size(), static_cast<std::size_t>(Target().tasks))
      << ::testing::PrintToString(connections);
  EXPECT_TRUE(std::none_of(connections.begin(), connections.end(), [](const std::string& received) {
    return received.find("/elsewhere") != std::string::npos;
  }));
}

TEST_P(FaultMatrix, OneGetReportsTheCauseInTime) {
  const Case& c = fault();
  const HostRun run = HostFault({flavour().probe, Target().url});
  ExpectCleanRun(run);
  const auto reports = orvex_test::ReadProbeReports(run.result.out);
  ASSERT_EQ(reports.size(), 1U) << run.result.out;
  EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), reports[0].result), c.codes.end())
      << run.result.out << " (" << curl_version_info(CURLVERSION_NOW)->ssl_version << ")";
  EXPECT_EQ(reports[0].status, c.status) << run.result.out;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix,
                         ::testing::Combine(::testing::ValuesIn(Cases()),
                                            ::testing::ValuesIn(orvex_test::Flavours())),
                         [](const ::testing::TestParamInfo<std::tuple<Case, Flavour>>& info) {
                           return std::string(std::get<Case>(info.param).name) + "_" +
                                  std::get<Flavour>(info.param).name;
                         });

// One server, one connection per task answered in another order than they
// came, each with a body of its own: every body is printed once, whole (the
// order the tasks were launched in is what the printing tests pin down;
// from outside, the tasks look alike).
class AnswerOrder : public orvex_test::FlavouredTest<Flavour> {};

TEST_P(AnswerOrder, ConnectionsAnsweredOutOfOrder) {
  const HostRun run = Host("out-of-order", {flavour().fetch});
  ExpectCleanRun(run);
  const auto bodies = Bodies(run.result.out);
  ASSERT_TRUE(bodies) << run.result.out;
  std::vector<std::string> printed = *bodies;
  std::sort(printed.begin(), printed.end());
  std::vector<std::string> sent;
  for (int i = 0; i < Target().tasks; ++i)
    sent.push_back(orvex_test::OutOfOrderBody(static_cast<std::size_t>(i)));
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(printed, sent) << run.result.out;
}

INSTANTIATE_TEST_SUITE_P(Flavours, AnswerOrder, ::testing::ValuesIn(orvex_test::Flavours()),
                         orvex_test::FlavourName);

}  // namespace
