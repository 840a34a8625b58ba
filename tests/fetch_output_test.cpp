// The real orvex-fetch when its output, its start or its threads fail: a
// standard output that is full, has lost its reader, is closed, or is
// non-blocking behind a slow or late reader; descriptors 0 and 2 closed at
// start, and /dev/null that cannot be opened for them; tasks whose threads
// cannot be started; and libcurl's global set-up, with its thread safety
// hidden or shown. Each run is inside namespaces of its own: without a
// network at all, or under orvex-testhost.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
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

  // The program with the shim `shim` preloaded and the variables `env` set;
  // `closing`, when given, are sh redirections it is started with
  // ("0<&- 2>&-": descriptors 0 and 2 closed).
  static std::vector<std::string> Preloaded(const std::string& shim, const std::vector<std::string>& env,
                                            const std::string& closing = "") {
    std::vector<std::string> program;
    if (!closing.empty()) program = {"sh", "-c", "exec \"$0\" \"$@\" " + closing};
    program.emplace_back("env");
    program.push_back("LD_PRELOAD=" + shim);
    program.insert(program.end(), env.begin(), env.end());
#ifdef ORVEX_SANITIZED
    // The sanitizer runtime wants to come first; the shim only forwards to it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    program.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                      ":verify_asan_link_order=0");
#endif
    program.emplace_back(ORVEX_FETCH);
    return program;
  }

  // The program under the test host, with ORVEX_FAIL_THREADS
  // set to `fail` for the shim that makes pthread_create fail.
  static HostRun FailingThreads(const std::string& fail) {
    return Host("answer", Preloaded(ORVEX_FAIL_THREAD, {"ORVEX_FAIL_THREADS=" + fail}));
  }

  // A fresh log for the watching shim (shim/watch.cpp).
  static std::string WatchLog() {
    const std::string log = dir_->file("watch");
    std::filesystem::remove(log);
    return log;
  }
  static std::string Watched(const std::string& log) {
    return std::filesystem::exists(log) ? orvex_test::ReadFile(log) : std::string();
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

// Against a server that would answer: a start that cannot be made safe stops
// the program before any fetch, so the server sees no connection. A closed
// stdout is one; a closed stdin whose place /dev/null cannot take (the shim
// makes opening it fail) is another.
TEST_F(FetchOutput, AnUnsafeStartStopsItBeforeAnyFetch) {
  struct Case {
    const char* name;
    std::vector<std::string> program;
    std::optional<int> child_stdout;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"stdout closed", {ORVEX_FETCH}, -1, "orvex-fetch: standard output is closed\n"},
      {"stdin closed and /dev/null failing to open",
       Preloaded(ORVEX_WATCH, {"ORVEX_WATCH_DEV_NULL=fail"}, "0<&-"), std::nullopt,
       "orvex-fetch: cannot open /dev/null: " + std::string(std::strerror(ENFILE)) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun run = Host("answer", c.program, {}, c.child_stdout);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, c.err);
    EXPECT_EQ(run.result.out, "");
    EXPECT_TRUE(run.record.connections.empty()) << ::testing::PrintToString(run.record.connections);
  }
}

// Started with descriptors 0 and 2 closed, the program opens /dev/null on
// them before anything else: each connection its tasks open finds them
// there, so no socket has taken either number.
TEST_F(FetchOutput, ClosedStdinAndStderrAreDevNullWhileItRuns) {
  const std::string log = WatchLog();
  const HostRun run = Host("answer", Preloaded(ORVEX_WATCH, {"ORVEX_WATCH_LOG=" + log}, "0<&- 2>&-"));
  EXPECT_EQ(run.result.status, 0);
  EXPECT_TRUE(orvex_test::PrintedEveryBody(run.result.out));
  std::string connects;
  std::istringstream lines(Watched(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("connect ", 0) == 0) connects += line + "\n";
  }
  EXPECT_EQ(connects, Repeat("connect 0=/dev/null 2=/dev/null\n", Target().tasks));
}

// Bodies of 256 KiB fill a 64 KiB pipe many times over; a non-blocking
// stdout then refuses writes with EAGAIN until the reader catches up: a slow
// one, or one that starts only 5 s after the program began to wait, well
// inside the 30 s the program gives a stdout that takes no byte.
TEST_F(FetchOutput, ANonBlockingStdoutGetsEveryByteFromASlowOrLateReader) {
  std::string body(256 << 10, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  orvex_test::WriteFile(dir_->file("large-body"), body);
  struct Case {
    const char* name;
    std::chrono::milliseconds start;  // after the first byte is in the pipe
    std::chrono::milliseconds pause;  // after each read
  };
  const std::vector<Case> cases = {{"a slow reader", 0ms, 2ms},
                                   {"a reader that starts after 5 s", 5000ms, 0ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    ASSERT_EQ(::fcntl(pipe.writer(), F_SETFL, O_NONBLOCK), 0);
    auto got = std::async(std::launch::async, [fd = pipe.reader(), c] {
      // A first byte there means the program is waiting on the rest of a
      // body that does not fit.
      pollfd first{fd, POLLIN, 0};
      ::poll(&first, 1, 20000);
      std::this_thread::sleep_for(c.start);
      return orvex_test::ReadSlowly(fd, 16384, c.pause);
    });
    const HostRun run =
        Host("answer", {ORVEX_FETCH}, {"--body-file", dir_->file("large-body")}, pipe.writer());
    pipe.close(1);
    const std::string out = got.get();

    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(orvex_test::PrintedEveryBody(out, body));
    EXPECT_GE(run.result.wall, c.start) << "the program did not wait for the reader";
  }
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

// Where libcurl does not report itself thread-safe, the program initialises
// it once, before any task's thread starts, and cleans it up after the last
// has ended; where it does, the program leaves that to libcurl. The shim
// hides or shows the bit; its connect lines show it was there either way.
TEST_F(FetchOutput, LibcurlIsInitialisedUpFrontOnlyWhereItIsNotThreadSafe) {
  for (const bool safe : {false, true}) {
    SCOPED_TRACE(safe ? "thread-safe" : "not thread-safe");
    const std::string log = WatchLog();
    const HostRun run = Host(
        "answer", Preloaded(ORVEX_WATCH, {"ORVEX_WATCH_LOG=" + log, std::string("ORVEX_WATCH_THREADSAFE=") +
                                                                        (safe ? "show" : "hide")}));
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_TRUE(orvex_test::PrintedEveryBody(run.result.out));
    std::string seen;
    std::istringstream lines(Watched(log));
    for (std::string line; std::getline(lines, line);)
      seen += line.rfind("connect ", 0) == 0 ? "connect\n" : line + "\n";
    const std::string connects = Repeat("connect\n", Target().tasks);
    EXPECT_EQ(seen, safe ? connects
                         : "curl_global_init after 0 thread starts\n" + connects + "curl_global_cleanup\n");
  }
}

}  // namespace
