// The real orvex-fetch binary over real HTTPS, inside namespaces of its own
// where its host resolves to a local TLS server that a throwaway CA vouches for.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fetch.hpp"
#include "support/process.hpp"

namespace {

using orvex_test::RunResult;
using orvex_test::Unshared;
using std::chrono::milliseconds;

std::string FetchHost() {
  const std::string url = orvex_fetch::kUrl;
  const std::string scheme = "https://";
  const auto end = url.find('/', scheme.size());
  return url.substr(scheme.size(), end - scheme.size());
}

std::string Repeat(const std::string& s, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += s;
  return all;
}

class FetchEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unavailable_ = orvex_test::NamespacesUnavailable();
    if (unavailable_) return;
    dir_ = std::make_unique<orvex_test::TempDir>();
    certs_ = orvex_test::MakeCerts(dir_->path(), FetchHost());
    orvex_test::WriteFile(dir_->file("hosts"), "127.0.0.1 " + FetchHost() + "\n");
    orvex_test::WriteFile(dir_->file("body"), Body());
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    if (unavailable_) GTEST_SKIP() << *unavailable_;
  }

  // A JSON body with bytes a text-minded printer would mangle.
  static std::string Body() { return std::string("{\"data\":{\"id\":2}}\r\n\0\xff tail", 26); }

  static RunResult Fetch(const std::vector<std::string>& extra_args = {}) {
    std::vector<std::string> argv = {ORVEX_TESTHOST,
                                     "--hosts",
                                     dir_->file("hosts"),
                                     "--ca",
                                     certs_.ca,
                                     "--tls",
                                     certs_.cert,
                                     certs_.key,
                                     "--body",
                                     dir_->file("body"),
                                     "--record",
                                     dir_->file("record"),
                                     "--",
                                     ORVEX_FETCH};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    return orvex_test::Run(Unshared(argv), milliseconds(20000));
  }

  static inline std::optional<std::string> unavailable_;
  static inline std::unique_ptr<orvex_test::TempDir> dir_;
  static inline orvex_test::TestCerts certs_;
};

TEST_F(FetchEndToEnd, PrintsFourBodiesInOrderOverHttps) {
  const RunResult r = Fetch();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == Repeat(Body() + "\n\n", 4)) << "got: " << r.out;

  const std::string record = orvex_test::ReadFile(dir_->file("record"));
  const std::string request = "GET /api/users/2 HTTP/1.1\r\nHost: " + FetchHost() + "\r\nAccept: */*\r\n\r\n";
  EXPECT_EQ(record, Repeat(request + "--- end of connection ---\n", 4));
}

TEST_F(FetchEndToEnd, ArgumentsChangeNothing) {
  const RunResult r = Fetch({"--help", "-v", "https://127.0.0.1/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == Repeat(Body() + "\n\n", 4)) << "got: " << r.out;
}

TEST_F(FetchEndToEnd, NoNetworkGivesEightLineEnds) {
  const RunResult r = orvex_test::Run(Unshared({ORVEX_FETCH}), milliseconds(20000));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(8, '\n'));
  // Each transfer is bounded by 600 ms and the four run at once.
  EXPECT_LT(r.wall, milliseconds(2400));
}

}  // namespace
