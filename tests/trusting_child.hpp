// HTTPS cases in process need a CA the client trusts, and the client has no
// CA option: such a case runs again in a child of its own, moved into
// namespaces where a throwaway CA is trusted.
//
//   TEST(Suite, Case) {
//     if (orvex_test::SkipTrustingChild()) GTEST_SKIP() << *orvex_test::NamespacesUnavailable();
//     std::optional<orvex_test::PrivateDir> dir;
//     const auto tls = orvex_test::InTrustingChild(dir);
//     if (!tls) return;  // the parent: the child's outcome is the case's
//     ...                // the child: a server with *tls on "localhost"
//   }

#ifndef ORVEX_TEST_TRUSTING_CHILD_HPP
#define ORVEX_TEST_TRUSTING_CHILD_HPP

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testworld/certs.hpp"
#include "testworld/namespace.hpp"
#include "testworld/process.hpp"
#include "testworld/server.hpp"

namespace orvex_test {

inline constexpr const char* kTrustingChild = "ORVEX_TRUSTING_CHILD";  // set in the child

// In the parent, where no namespaces can be made: the case skips.
inline bool SkipTrustingChild() {
  return std::getenv(kTrustingChild) == nullptr && NamespacesUnavailable().has_value();
}

// In the parent, runs the current case in the child and returns nothing;
// in the child, moves it into the namespaces (before any thread) and
// returns a certificate and key for "localhost" from the CA trusted alone.
inline std::optional<TlsFiles> InTrustingChild(std::optional<PrivateDir>& dir) {
  if (std::getenv(kTrustingChild) == nullptr) {
    std::vector<char> self(4096);
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const RunResult r = Run({"env", std::string(kTrustingChild) + "=1",
                             std::string(self.data(), n > 0 ? static_cast<std::size_t>(n) : 0),
                             "--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name()},
                            std::chrono::milliseconds(60000));
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status == 0 && r.out.find("[  PASSED  ] 1 test.") != std::string::npos)
        << "the child ended with status " << r.status << ":\n"
        << r.out << r.err;
    return std::nullopt;
  }
  EnterNamespaces();
  dir.emplace();
  const TestCerts certs = MakeCerts(dir->path(), "localhost");
  TrustOnly(certs.ca, dir->path());
  return TlsFiles{certs.cert, certs.key};
}

}  // namespace orvex_test

#endif  // ORVEX_TEST_TRUSTING_CHILD_HPP
