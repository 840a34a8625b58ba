// The real orvex-fetch when its output or its threads fail: a standard output
// that is full, has lost its reader, is closed, or is non-blocking behind a
// slow reader; and tasks whose threads cannot be started. Each run is inside
// namespaces of its own: without a network at all, or under orvex-testhost.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hosted.hpp"
#include "testworld/files.hpp"
#include "testworld/world.hpp"

namespace {

using orvex_test::HostRun;
using orvex_test::Pipe;
using orvex_test::Repeat;
using orvex_test::RunResult;
using orvex_test::Target;
using orvex_test::WorldBody;
using namespace std::chrono_literals;

std::string WriteError(int error) {
  return "orvex-fetch: write error: " + std::string(std::strerror(error)) + "\n";
}

class FetchOutput : public orvex_test::HostedTest<> {
 protected:
  // The program with no network at all: its fetches fail at once and it
  // prints two LF for each, enough to see what becomes of its writes.
  static RunResult Offline(std::optional<int> child_stdout) {
    return orvex_test::Run(orvex_test::Unshared({ORVEX_FETCH}), 20000ms, child_stdout);
  }

  // The program under the test host, with ORVEX_FAIL_THREADS
  // set to `fail` for the shim that makes pthread_create fail.
  static HostRun FailingThreads(const std::string& fail) {
    std::vector<std::string> program = {"env", std::string("LD_PRELOAD=") + ORVEX_FAIL_THREAD,
                                        "ORVEX_FAIL_THREADS=" + fail};
#ifdef ORVEX_SANITIZED
    // The sanitizer runtime wants to come first; the shim only forwards to it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    program.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                      ":verify_asan_link_order=0");
#endif
    program.emplace_back(ORVEX_FETCH);
    return Host("answer", program);
  }
};

TEST_F(FetchOutput, AFullDiskIsAWriteError) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0) << std::strerror(errno);
  const RunResult r = Offline(full);
  ::close(full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, WriteError(ENOSPC));
}

// The reader is gone before the program writes its first byte: with SIGPIPE
// ignored, as the program does, that is an EPIPE and a message, not a death
// by signal.
TEST_F(FetchOutput, AReaderThatHasGoneIsAWriteError) {
  Pipe pipe;
  pipe.close(0);
  const RunResult r = Offline(pipe.writer());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, WriteError(EPIPE));
}

// Against a server that would answer: a closed stdout stops the program
// before any fetch, so the server sees no connection.
TEST_F(FetchOutput, AClosedStdoutStopsItBeforeAnyFetch) {
  const HostRun run = Host("answer", {ORVEX_FETCH}, {}, -1);
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.err, "orvex-fetch: standard output is closed\n");
  EXPECT_TRUE(run.record.connections.empty()) << ::testing::PrintToString(run.record.connections);
}

// Bodies of 256 KiB fill a 64 KiB pipe many times over; a non-blocking
// stdout then refuses writes with EAGAIN until the slow reader catches up.
TEST_F(FetchOutput, ANonBlockingStdoutBehindASlowReaderGetsEveryByte) {
  std::string body(256 << 10, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  orvex_test::WriteFile(dir_->file("large-body"), body);

  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.writer(), F_SETFL, O_NONBLOCK), 0);
  auto got = std::async(std::launch::async, [fd = pipe.reader()] {
    return orvex_test::ReadSlowly(fd, 16384, std::chrono::milliseconds(2));
  });
  const HostRun run = Host("answer", {ORVEX_FETCH}, {"--body-file", dir_->file("large-body")}, pipe.writer());
  pipe.close(1);
  const std::string out = got.get();

  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(out.size(), static_cast<std::size_t>(Target().tasks) * (body.size() + 2));
  EXPECT_TRUE(out == Repeat(body + "\n\n", Target().tasks));
}

// The main thread starts the tasks and no other thread; the shim fails the
// starts of tasks 2 and 4 only.
TEST_F(FetchOutput, ATaskThatCannotStartIsAnEmptyBodyAMessageAndStatusOne) {
  const HostRun run = FailingThreads("main:2,4");
  std::string out;
  std::string err;
  std::size_t started = 0;
  for (int task = 1; task <= Target().tasks; ++task) {
    const bool fails = task == 2 || task == 4;
    out += (fails ? "" : WorldBody()) + "\n\n";
    if (fails) {
      err += "orvex-fetch: task " + std::to_string(task) + " failed: Resource temporarily unavailable\n";
    } else {
      ++started;
    }
  }
  EXPECT_EQ(run.result.status, 1);
  EXPECT_TRUE(run.result.out == out) << run.result.out;
  EXPECT_EQ(run.result.err, err);
  EXPECT_EQ(run.record.connections.size(), started) << ::testing::PrintToString(run.record.connections);
}

// The threads libcurl's resolver starts inside a transfer are another
// matter: when they cannot start, the lookup fails, and so does that fetch,
// which is no failure of the task.
TEST_F(FetchOutput, AResolverThreadThatCannotStartIsAFailedFetch) {
  const HostRun run = FailingThreads("others");
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.result.out, std::string(2 * Target().tasks, '\n'));
  EXPECT_TRUE(run.record.connections.empty()) << ::testing::PrintToString(run.record.connections);
}

}  // namespace
