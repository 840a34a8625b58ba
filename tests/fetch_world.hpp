// A world for the real orvex-fetch: files for a namespace where the program's
// host resolves to 127.0.0.1 and is served over TLS, with certificates that
// are right, for another name, or from a CA nobody trusts.

#ifndef ORVEX_TEST_FETCH_WORLD_HPP
#define ORVEX_TEST_FETCH_WORLD_HPP

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fetch.hpp"
#include "support/process.hpp"

namespace orvex_test {

inline std::string FetchHost() {
  const std::string url = orvex_fetch::kUrl;
  const std::string scheme = "https://";
  const auto end = url.find('/', scheme.size());
  return url.substr(scheme.size(), end - scheme.size());
}

// How often `what` stands in `text`, without overlaps.
inline std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct HostRun {
  RunResult result;
  std::chrono::milliseconds program_wall{-1};  // as orvex-testhost measured it
  std::string record;                          // what its server received
};

class FetchWorld {
 public:
  // The body every answer carries unless a case says otherwise: JSON with
  // bytes a text-minded printer would mangle, and no LF, so that the
  // program's output splits cleanly at its "\n\n".
  static std::string Body() { return std::string("{\"data\":{\"id\":2}}\r\0\xff tail", 25); }

  FetchWorld()
      : good_(MakeCerts(dir_.path(), FetchHost(), "good-")),
        wrong_name_(MakeCerts(dir_.path(), "wrong-name.invalid", "wrong-")),
        untrusted_(MakeCerts(dir_.path(), FetchHost(), "untrusted-")) {
    WriteFile(dir_.file("hosts"), "127.0.0.1 " + FetchHost() + "\n");
    WriteFile(dir_.file("body"), Body());
    names_ = {{"{dir}", dir_.path()},
              {"{hosts}", dir_.file("hosts")},
              {"{body}", dir_.file("body")},
              {"{ca}", good_.ca},
              {"{cert}", good_.cert},
              {"{key}", good_.key},
              {"{wrong-ca}", wrong_name_.ca},
              {"{wrong-cert}", wrong_name_.cert},
              {"{wrong-key}", wrong_name_.key},
              {"{untrusted-cert}", untrusted_.cert},
              {"{untrusted-key}", untrusted_.key}};
  }

  std::string file(const std::string& name) const { return dir_.file(name); }

  // Replaces the {names} above in `word` with the world's paths.
  std::string Fill(std::string word) const {
    for (const auto& [name, path] : names_) {
      for (auto at = word.find(name); at != std::string::npos; at = word.find(name, at + path.size())) {
        word.replace(at, name.size(), path);
      }
    }
    return word;
  }

  // Runs `program` under orvex-testhost with `host_args` in fresh
  // namespaces. The testhost's own run is bounded at 30 s. `child_stdout`
  // is as for orvex_test::Run.
  HostRun Run(const std::vector<std::string>& host_args, const std::vector<std::string>& program,
              std::optional<int> child_stdout = std::nullopt) const {
    std::filesystem::remove(dir_.file("record"));
    std::filesystem::remove(dir_.file("wall"));
    std::vector<std::string> argv = {ORVEX_TESTHOST, "--record", dir_.file("record"), "--wall",
                                     dir_.file("wall")};
    for (const auto& a : host_args) argv.push_back(Fill(a));
    argv.emplace_back("--");
    for (const auto& a : program) argv.push_back(Fill(a));
    HostRun run;
    run.result = orvex_test::Run(Unshared(argv), std::chrono::milliseconds(30000), child_stdout);
    if (std::filesystem::exists(dir_.file("wall"))) {
      run.program_wall = std::chrono::milliseconds(std::stol(ReadFile(dir_.file("wall"))));
    }
    if (std::filesystem::exists(dir_.file("record"))) run.record = ReadFile(dir_.file("record"));
    return run;
  }

 private:
  TempDir dir_;
  TestCerts good_;
  TestCerts wrong_name_;
  TestCerts untrusted_;
  std::map<std::string, std::string> names_;
};

// A test suite with one FetchWorld for all its tests, which skip with the
// reason where namespaces cannot be made here.
template <class Base = ::testing::Test>
class WorldTest : public Base {
 protected:
  static void SetUpTestSuite() {
    unavailable_ = NamespacesUnavailable();
    if (!unavailable_) world_ = std::make_unique<FetchWorld>();
  }
  static void TearDownTestSuite() { world_.reset(); }
  void SetUp() override {
    if (unavailable_) GTEST_SKIP() << *unavailable_;
  }

  static inline std::optional<std::string> unavailable_;
  static inline std::unique_ptr<FetchWorld> world_;
};

}  // namespace orvex_test

#endif  // ORVEX_TEST_FETCH_WORLD_HPP
