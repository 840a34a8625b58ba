// Test suites that run programs under orvex-testhost, which builds their
// world for orvex-fetch's own URL (testworld/testhost.cpp), and the TLS
// flavours of libcurl the program is built for (flavours/).

#ifndef ORVEX_TEST_HOSTED_HPP
#define ORVEX_TEST_HOSTED_HPP

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "fixtures.hpp"
#include "testworld/files.hpp"
#include "testworld/namespace.hpp"
#include "testworld/process.hpp"
#include "testworld/reports.hpp"
#include "testworld/world.hpp"

namespace orvex_test {

// orvex-fetch and orvex-probe as built against one TLS flavour of libcurl.
struct Flavour {
  const char* name;
  const char* fetch;  // empty when that flavour is not installed here
  const char* probe;
};

inline std::vector<Flavour> Flavours() {
  return {{"gnutls", ORVEX_FETCH_GNUTLS, ORVEX_PROBE_GNUTLS},
          {"openssl", ORVEX_FETCH_OPENSSL, ORVEX_PROBE_OPENSSL}};
}

inline void PrintTo(const Flavour& f, std::ostream* out) {
  *out << f.name;
}

// Why a flavour's cases cannot run here, or nothing when they can.
inline std::optional<std::string> Missing(const Flavour& f) {
  const bool openssl = std::string(f.name) == "openssl";
  if (*f.fetch == '\0') {
    return std::string("libcurl's ") + f.name + " flavour was not found at build time (" +
           (openssl ? "libcurl.so.4, Debian package libcurl4"
                    : "libcurl-gnutls.so.4, Debian package libcurl3-gnutls") +
           ")";
  }
#ifdef ORVEX_TSAN
  // Its TLS set-up, mostly the loading of the system's CA bundle, runs about
  // ten times slower under ThreadSanitizer: one get alone takes 0.4-0.55 s
  // of the 600 ms here, four at once none in time. OpenSSL itself is not
  // instrumented, so little is lost; the dev and asan trees test this flavour.
  if (openssl)
    return std::string("under ThreadSanitizer the OpenSSL flavour's TLS set-up outlasts the limit");
#endif
  return std::nullopt;
}

struct HostRun {
  RunResult result;
  HostRecord record;  // what its server received
};

// The request orvex-fetch and orvex-probe send for the target.
inline std::string TargetRequest() {
  return "GET " + Target().path_and_query + " HTTP/1.1\r\nHost: " + Target().authority +
         "\r\nAccept: */*\r\n\r\n";
}

// Whether orvex-fetch printed every task's `body` whole, each followed by
// two LF, and nothing else; a large output is not dumped.
inline ::testing::AssertionResult PrintedEveryBody(const std::string& out,
                                                   const std::string& body = WorldBody()) {
  if (out == Repeat(body + "\n\n", Target().tasks)) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure()
                 << "not every body whole, each with two LF: " << out.size() << " bytes printed";
  if (out.size() <= 4096) failure << ": " << out;
  return failure;
}

// How many of nginx's log lines say it answered a get of the target with 200
// and the whole of the world's body, over HTTP/2.
inline std::size_t WholeHttp2Gets(const HostRecord& record) {
  const std::string tail = "\"GET " + Target().path_and_query + " HTTP/2.0\" 200 " +
                           std::to_string(WorldBody().size()) + " HTTP/2.0";
  std::size_t n = 0;
  for (const auto& line : record.nginx_log) {
    if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) ++n;
  }
  return n;
}

// A suite of runs under orvex-testhost, which skip with the reason where
// namespaces cannot be made here.
template <class Base = ::testing::Test>
class HostedTest : public Base {
 protected:
  static void SetUpTestSuite() {
    unavailable_ = NamespacesUnavailable();
    if (!unavailable_) dir_ = std::make_unique<TempDir>();
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    if (unavailable_) GTEST_SKIP() << *unavailable_;
  }

  // Runs `program` in a world that behaves as `behaviour`, with more of the
  // test host's options. The test host's own run is bounded at 30 s.
  // `child_stdout` is as for orvex_test::Run.
  static HostRun Host(const std::string& behaviour, const std::vector<std::string>& program,
                      const std::vector<std::string>& options = {},
                      std::optional<int> child_stdout = std::nullopt) {
    const std::string record = dir_->file("record");
    std::filesystem::remove(record);
    std::vector<std::string> argv = {ORVEX_TESTHOST, behaviour, "--record", record};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.emplace_back("--");
    argv.insert(argv.end(), program.begin(), program.end());
    HostRun run;
    run.result = orvex_test::Run(argv, std::chrono::milliseconds(30000), child_stdout);
    if (std::filesystem::exists(record)) run.record = ReadHostRecord(ReadFile(record));
    return run;
  }

  static inline std::optional<std::string> unavailable_;
  static inline std::unique_ptr<TempDir> dir_;
};

// A hosted suite run once per TLS flavour: its parameter is the flavour, or
// a tuple holding one. Cases of a flavour that cannot run here skip, saying
// why.
template <class Param>
class FlavouredTest : public HostedTest<::testing::TestWithParam<Param>> {
 protected:
  using Hosted = HostedTest<::testing::TestWithParam<Param>>;
  void SetUp() override {
    Hosted::SetUp();
    if (this->IsSkipped()) return;
    if (const auto missing = Missing(flavour())) GTEST_SKIP() << *missing;
  }
  const Flavour& flavour() const {
    if constexpr (std::is_same_v<Param, Flavour>) {
      return this->GetParam();
    } else {
      return std::get<Flavour>(this->GetParam());
    }
  }
};

// Names each flavour's cases after it.
inline std::string FlavourName(const ::testing::TestParamInfo<Flavour>& info) {
  return info.param.name;
}

}  // namespace orvex_test

#endif  // ORVEX_TEST_HOSTED_HPP
