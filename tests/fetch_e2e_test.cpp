// The real orvex-fetch binary over real HTTPS, once per TLS flavour of
// libcurl, inside namespaces of its own where its host resolves to a local
// TLS server that a throwaway CA vouches for (orvex-testhost).

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hosted.hpp"
#include "testworld/world.hpp"

namespace {

using orvex_test::Flavour;
using orvex_test::HostRun;
using orvex_test::Target;
using std::chrono::milliseconds;

class FetchEndToEnd : public orvex_test::FlavouredTest<Flavour> {
 protected:
  const char* fetch() const { return flavour().fetch; }
};

// Every task's body arrives whole and is printed as sent, and every request
// is exactly the one the program should send.
TEST_P(FetchEndToEnd, PrintsEveryBodyWholeAndSendsExactRequests) {
  const HostRun run = Host("answer", {fetch()});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(orvex_test::PrintedEveryBody(run.result.out));
  EXPECT_EQ(run.record.connections,
            std::vector<std::string>(static_cast<std::size_t>(Target().tasks), orvex_test::TargetRequest()));
}

TEST_P(FetchEndToEnd, ArgumentsChangeNothing) {
  const HostRun run = Host("answer", {fetch(), "--help", "-v", "https://127.0.0.1/"});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(orvex_test::PrintedEveryBody(run.result.out));
}

TEST_P(FetchEndToEnd, NoNetworkPrintsOnlyTheLineEnds) {
  const auto r = orvex_test::Run(orvex_test::Unshared({fetch()}), milliseconds(20000));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(2 * Target().tasks, '\n'));
  // Each transfer is bounded by the limit and they all run at once.
  EXPECT_LT(r.wall, milliseconds(Target().tasks * Target().timeout_ms));
}

// nginx, a real server with its own TLS stack, speaking HTTP/2.
TEST_P(FetchEndToEnd, RealPeerOverHttp2) {
  if (access("/usr/sbin/nginx", X_OK) != 0)
    GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
  const HostRun run = Host("nginx", {fetch()});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(orvex_test::PrintedEveryBody(run.result.out));
  EXPECT_EQ(orvex_test::WholeHttp2Gets(run.record), static_cast<std::size_t>(Target().tasks))
      << ::testing::PrintToString(run.record.nginx_log);
}

TEST_P(FetchEndToEnd, CleanUnderValgrindMemcheck) {
#ifdef ORVEX_SANITIZED
  GTEST_SKIP() << "valgrind cannot run a sanitizer build; the sanitizers check this one";
#endif
  if (orvex_test::Run({"sh", "-c", "command -v valgrind"}).status != 0) {
    GTEST_SKIP() << "valgrind is not installed";
  }
  const HostRun run = Host("answer", {"valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                                      "--errors-for-leak-kinds=definite,indirect",
                                      "--show-leak-kinds=definite,indirect", fetch()});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  // Under valgrind a transfer may outlive its limit: then its body is empty.
  EXPECT_EQ(std::count(run.result.out.begin(), run.result.out.end(), '\n'), 2 * Target().tasks)
      << run.result.out;
}

INSTANTIATE_TEST_SUITE_P(Flavours, FetchEndToEnd, ::testing::ValuesIn(orvex_test::Flavours()),
                         orvex_test::FlavourName);

}  // namespace
