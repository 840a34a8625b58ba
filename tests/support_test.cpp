// The test support's own promises, which every other suite leans on: Run's
// limit holds on the process whatever its pipes do, and nothing leaks a
// descriptor when it fails.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "testworld/process.hpp"
#include "testworld/server.hpp"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Run, LimitHoldsOnAChildThatClosedItsPipes) {
  const auto start = Clock::now();
  const auto r = orvex_test::Run({"sh", "-c", "exec >/dev/null 2>&1; sleep 3"}, milliseconds(500));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  // Generous: only that the limit works at all, well before the sleep ends.
  EXPECT_LT(Clock::now() - start, milliseconds(2500));
}

TEST(Run, AChildThatExitedIsNotTimedOutWhileAGrandchildHoldsItsPipe) {
  const auto start = Clock::now();
  const auto r = orvex_test::Run({"sh", "-c", "sleep 3 & echo $!"}, milliseconds(10000));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(Clock::now() - start, milliseconds(2500));
  ASSERT_FALSE(r.out.empty());
  // The grandchild is killed with the run: gone, or a zombie its new parent
  // has yet to reap.
  const std::string stat = "/proc/" + std::to_string(std::stol(r.out)) + "/stat";
  bool ended = false;
  for (int tries = 0; tries < 200 && !ended; ++tries) {
    std::ifstream f(stat);
    std::string pid, name, state;
    ended = !(f >> pid >> name >> state) || state == "Z";
    if (!ended) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(ended) << "the sleep it started still runs";
}

TEST(Run, OutputWrittenJustBeforeExitArrivesWhole) {
  const auto r = orvex_test::Run({"sh", "-c", "head -c 200000 /dev/zero; echo err >&2"}, milliseconds(10000));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(200000, '\0'));
  EXPECT_EQ(r.err, "err\n");
}

TEST(Run, ASecondPipeThatCannotBeMadeLeaksNotTheFirst) {
  // Leave exactly three free descriptor numbers below the limit: the first
  // pipe takes two, the second cannot be made.
  int probe[3];
  for (int& fd : probe) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int highest = std::max({probe[0], probe[1], probe[2]});
  for (const int fd : probe) ::close(fd);
  const std::size_t before = OpenDescriptors();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool threw = false;
  try {
    orvex_test::Run({"true"});
  } catch (const std::runtime_error&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(threw);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(Server, RefusedAddressLeaksNoListener) {
  const std::size_t before = OpenDescriptors();
  for (const char* address : {"not-an-address", "::not:v6", "192.0.2.1"}) {
    SCOPED_TRACE(address);
    EXPECT_THROW(orvex_test::Server(orvex_test::Reply{}, std::nullopt, address), std::runtime_error);
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

}  // namespace
