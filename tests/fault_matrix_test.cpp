// The real orvex-fetch under network faults, over real TLS for its own host:
// whatever the server or the network does, the program prints four bodies
// (each empty or a byte-exact prefix of what was sent), says nothing on
// stderr, exits 0, and ends within the 600 ms limit its four transfers share.
// orvex-probe makes one get the same way and shows libcurl's code for it.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fetch_world.hpp"

namespace {

using orvex_test::Count;
using orvex_test::FetchWorld;
using orvex_test::HostRun;
using std::chrono::milliseconds;

// The four transfers run at once, each stopped at 600 ms: with start-up and
// exit, a run stays far below the 2.4 s that four in a row could take.
// ThreadSanitizer sleeps 1 s at exit while any thread still runs (a resolver
// thread left to its lookup, here), to catch races during exit.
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
  std::vector<std::string> host_args;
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

const std::vector<std::string> kServe = {"--hosts", "{hosts}", "--ca",   "{ca}",  "--tls",
                                         "{cert}",  "{key}",   "--body", "{body}"};

std::vector<std::string> Serve(std::initializer_list<std::string> more) {
  std::vector<std::string> args = kServe;
  args.insert(args.end(), more);
  return args;
}

std::vector<Case> Cases() {
  return {
      {"TcpAcceptedNeverAnswered",
       Serve({"--reply", "action=stall"}),
       BodyIs::kEmpty,
       {CURLE_OPERATION_TIMEDOUT},
       0},
      {"TlsHandshakeNeverCompletes",
       Serve({"--reply", "action=handshake-stall"}),
       BodyIs::kEmpty,
       {CURLE_OPERATION_TIMEDOUT},
       0},
      {"RequestNeverAnswered",
       Serve({"--reply", "action=silent"}),
       BodyIs::kEmpty,
       {CURLE_OPERATION_TIMEDOUT},
       0},
      {"AnswerAfterTwoSeconds",
       Serve({"--reply", "delay=2000"}),
       BodyIs::kEmpty,
       {CURLE_OPERATION_TIMEDOUT},
       0},
      {"BodyDripsPastTheLimit",
       Serve({"--reply", "piece=2 gap=100"}),
       BodyIs::kNonEmptyPrefix,
       {CURLE_OPERATION_TIMEDOUT},
       200},
      {"ResetInTheMiddleOfTheBody",
       Serve({"--reply", "action=reset reset-after=10"}),
       BodyIs::kPrefix,
       {CURLE_RECV_ERROR},
       200},
      {"CertificateForAnotherName",
       {"--hosts", "{hosts}", "--ca", "{wrong-ca}", "--tls", "{wrong-cert}", "{wrong-key}", "--body",
        "{body}"},
       BodyIs::kEmpty,
       {CURLE_PEER_FAILED_VERIFICATION},
       0},
      {"CertificateFromAnUntrustedCa",
       {"--hosts", "{hosts}", "--ca", "{ca}", "--tls", "{untrusted-cert}", "{untrusted-key}", "--body",
        "{body}"},
       BodyIs::kEmpty,
       {CURLE_PEER_FAILED_VERIFICATION},
       0},
      {"RedirectIsNotFollowed",
       Serve({"--reply", "status=302 header=Location:/elsewhere"}),
       BodyIs::kWhole,
       {CURLE_OK},
       302},
      {"ServerErrorBodyIsPrinted", Serve({"--reply", "status=500"}), BodyIs::kWhole, {CURLE_OK}, 500},
      {"NameResolutionNeverAnswers",
       {"--dns-blackhole", "--ca", "{ca}", "--tls", "{cert}", "{key}", "--body", "{body}"},
       BodyIs::kEmpty,
       {CURLE_OPERATION_TIMEDOUT},
       0},
  };
}

// The program's output, cut back into the bodies it printed; nothing when it
// is not four bodies each followed by "\n\n" (the bodies here hold no LF).
std::optional<std::vector<std::string>> Bodies(const std::string& out) {
  std::vector<std::string> bodies;
  std::size_t from = 0;
  while (from < out.size()) {
    const auto end = out.find("\n\n", from);
    if (end == std::string::npos) return std::nullopt;
    bodies.push_back(out.substr(from, end - from));
    from = end + 2;
  }
  if (bodies.size() != 4) return std::nullopt;
  return bodies;
}

class FaultMatrix : public orvex_test::WorldTest<::testing::TestWithParam<Case>> {};

void ExpectCleanRun(const HostRun& run) {
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_GE(run.program_wall.count(), 0) << "the testhost did not report the program's wall time";
  EXPECT_LT(run.program_wall, kRunBound);
}

TEST_P(FaultMatrix, ProgramStaysBoundedAndPrintsPrefixes) {
  const Case& c = GetParam();
  const HostRun run = world_->Run(c.host_args, {ORVEX_FETCH});
  ExpectCleanRun(run);
  std::cout << "[ matrix   ] " << c.name << ": " << run.program_wall.count() << " ms\n";

  const auto bodies = Bodies(run.result.out);
  ASSERT_TRUE(bodies) << "not four bodies with two LF each: " << run.result.out;
  const std::string sent = FetchWorld::Body();
  for (const auto& body : *bodies) {
    SCOPED_TRACE(body);
    switch (c.body) {
      case BodyIs::kEmpty:
        EXPECT_EQ(body, "");
        break;
      case BodyIs::kWhole:
        EXPECT_TRUE(body == sent);
        break;
      case BodyIs::kNonEmptyPrefix:
        EXPECT_FALSE(body.empty());
        [[fallthrough]];
      case BodyIs::kPrefix:
        EXPECT_LT(body.size(), sent.size());
        EXPECT_TRUE(sent.compare(0, body.size(), body) == 0) << "not a prefix of what was sent";
        break;
    }
  }
  // Four transfers, four connections at most, and no redirect followed.
  EXPECT_LE(Count(run.record, "--- end of connection ---\n"), 4U) << run.record;
  EXPECT_EQ(run.record.find("/elsewhere"), std::string::npos);
}

TEST_P(FaultMatrix, OneGetReportsTheCauseInTime) {
  const Case& c = GetParam();
  const HostRun run = world_->Run(c.host_args, {ORVEX_PROBE, orvex_fetch::kUrl});
  ExpectCleanRun(run);
  std::istringstream report(run.result.out);
  std::string result, status;
  report >> result >> status;
  std::vector<std::string> allowed;
  for (const CURLcode code : c.codes) allowed.push_back("result=" + std::to_string(code));
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), result), allowed.end())
      << run.result.out << " (" << curl_version_info(CURLVERSION_NOW)->ssl_version << ")";
  EXPECT_EQ(status, "status=" + std::to_string(c.status)) << run.result.out;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// One server, four connections answered in another order than they came,
// each with a body of its own: every body is printed once, whole, in the
// order the tasks were launched (which the printing tests pin down; from
// outside, the four tasks look alike).
TEST_F(FaultMatrix, ConnectionsAnsweredOutOfOrder) {
  std::vector<std::string> args = {"--hosts", "{hosts}", "--ca", "{ca}", "--tls", "{cert}", "{key}"};
  std::vector<std::string> sent;
  // Short enough that every body arrives well inside the limit, sanitizers and load included.
  const int delays[] = {90, 0, 60, 30};
  for (int i = 0; i < 4; ++i) {
    sent.push_back("body of connection " + std::to_string(i));
    orvex_test::WriteFile(world_->file("body" + std::to_string(i)), sent.back());
    args.emplace_back("--reply");
    args.push_back("delay=" + std::to_string(delays[i]) + " body={dir}/body" + std::to_string(i));
  }
  const HostRun run = world_->Run(args, {ORVEX_FETCH});
  ExpectCleanRun(run);
  const auto bodies = Bodies(run.result.out);
  ASSERT_TRUE(bodies) << run.result.out;
  std::vector<std::string> printed = *bodies;
  std::sort(printed.begin(), printed.end());
  EXPECT_EQ(printed, sent) << run.result.out;
}

}  // namespace
