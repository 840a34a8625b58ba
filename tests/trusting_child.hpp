// HTTPS cases in process need a CA the client trusts, and the client has no
// CA option: such a case runs again in a child of its own, moved into
// namespaces where a throwaway CA is trusted (testworld/namespace.hpp).
//
//   TEST(Suite, Case) {
//     if (const auto why = orvex_test::SkipTrustingChild()) GTEST_SKIP() << *why;
//     std::optional<orvex_test::TrustingNamespace> world;
//     if (!orvex_test::InTrustingChild(world)) return;  // the parent: the child's outcome is the case's
//     ...  // the child: a server with world->tls() on "localhost"
//   }

#ifndef ORVEX_TEST_TRUSTING_CHILD_HPP
#define ORVEX_TEST_TRUSTING_CHILD_HPP

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "testworld/namespace.hpp"
#include "testworld/process.hpp"

namespace orvex_test {

inline constexpr const char* kTrustingChild = "ORVEX_TRUSTING_CHILD";  // set in the child

// Why the case cannot run: in the parent, where no namespaces can be made.
inline std::optional<std::string> SkipTrustingChild() {
  if (std::getenv(kTrustingChild) != nullptr) return std::nullopt;
  return NamespacesUnavailable();
}

// In the parent, runs the current case in the child and returns false; in
// the child, moves it into the namespaces (before any thread: call it
// first), where `world` trusts a throwaway CA as `trust` says, and returns
// true.
inline bool InTrustingChild(std::optional<TrustingNamespace>& world,
                            TrustingNamespace::Trust trust = TrustingNamespace::Trust::kOnly) {
  if (std::getenv(kTrustingChild) == nullptr) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const RunResult r = Run({"env", std::string(kTrustingChild) + "=1", ThisProgram(),
                             "--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name()},
                            std::chrono::milliseconds(60000));
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status == 0 && r.out.find("[  PASSED  ] 1 test.") != std::string::npos)
        << "the child ended with status " << r.status << ":\n"
        << r.out << r.err;
    return false;
  }
  world.emplace(trust);
  return true;
}

}  // namespace orvex_test

#endif  // ORVEX_TEST_TRUSTING_CHILD_HPP
