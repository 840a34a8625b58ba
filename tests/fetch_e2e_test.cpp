// The real orvex-fetch binary over real HTTPS, inside namespaces of its own
// where its host resolves to a local TLS server that a throwaway CA vouches for.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fetch_world.hpp"

namespace {

using orvex_test::Count;
using orvex_test::FetchHost;
using orvex_test::FetchWorld;
using orvex_test::HostRun;
using std::chrono::milliseconds;

std::string Repeat(const std::string& s, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += s;
  return all;
}

class FetchEndToEnd : public orvex_test::WorldTest<> {
 protected:
  static HostRun Fetch(const std::vector<std::string>& program = {ORVEX_FETCH}) {
    return world_->Run({"--hosts", "{hosts}", "--ca", "{ca}", "--tls", "{cert}", "{key}", "--body", "{body}"},
                       program);
  }
};

TEST_F(FetchEndToEnd, PrintsFourBodiesInOrderOverHttps) {
  const HostRun run = Fetch();
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(run.result.out == Repeat(FetchWorld::Body() + "\n\n", 4)) << "got: " << run.result.out;

  const std::string request = "GET /api/users/2 HTTP/1.1\r\nHost: " + FetchHost() + "\r\nAccept: */*\r\n\r\n";
  EXPECT_EQ(run.record, Repeat(request + "--- end of connection ---\n", 4));
}

TEST_F(FetchEndToEnd, ArgumentsChangeNothing) {
  const HostRun run = Fetch({ORVEX_FETCH, "--help", "-v", "https://127.0.0.1/"});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(run.result.out == Repeat(FetchWorld::Body() + "\n\n", 4)) << "got: " << run.result.out;
}

TEST_F(FetchEndToEnd, NoNetworkGivesEightLineEnds) {
  const auto r = orvex_test::Run(orvex_test::Unshared({ORVEX_FETCH}), milliseconds(20000));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(8, '\n'));
  // Each transfer is bounded by 600 ms and the four run at once.
  EXPECT_LT(r.wall, milliseconds(2400));
}

// nginx, a real server with its own TLS stack, speaking HTTP/2.
TEST_F(FetchEndToEnd, RealPeerOverHttp2) {
  const std::string nginx = "/usr/sbin/nginx";
  if (access(nginx.c_str(), X_OK) != 0) GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
  const std::string work = world_->file("nginx");
  std::filesystem::remove_all(work);
  std::filesystem::create_directory(work);
  const std::string conf = world_->Fill(orvex_test::ReadFile(ORVEX_SOURCE_DIR "/tests/peer/nginx.conf.in"));
  orvex_test::WriteFile(work + "/nginx.conf", conf);

  const HostRun run =
      world_->Run({"--hosts", "{hosts}", "--ca", "{ca}", "--peer",
                   nginx + " -p " + work + " -c " + work + "/nginx.conf -e " + work + "/error.log"},
                  {ORVEX_FETCH});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(run.result.out == Repeat(FetchWorld::Body() + "\n\n", 4)) << "got: " << run.result.out;
  const std::string log = orvex_test::ReadFile(work + "/access.log");
  EXPECT_EQ(Count(log, "\"GET /api/users/2 HTTP/2.0\" 200 25 HTTP/2.0\n"), 4U) << log;
}

TEST_F(FetchEndToEnd, CleanUnderValgrindMemcheck) {
#ifdef ORVEX_SANITIZED
  GTEST_SKIP() << "valgrind cannot run a sanitizer build; the sanitizers check this one";
#endif
  if (orvex_test::Run({"sh", "-c", "command -v valgrind"}).status != 0) {
    GTEST_SKIP() << "valgrind is not installed";
  }
  const HostRun run = Fetch({"valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                             "--errors-for-leak-kinds=definite,indirect",
                             "--show-leak-kinds=definite,indirect", ORVEX_FETCH});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  // Under valgrind a transfer may outlive its 600 ms: then its body is empty.
  EXPECT_EQ(std::count(run.result.out.begin(), run.result.out.end(), '\n'), 8) << run.result.out;
}

}  // namespace
