// The fetch program's printing step, driven with tasks and outputs of the
// test's own, and its writer on real descriptors.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "print.hpp"
#include "testworld/files.hpp"

namespace {

using orvex_test::Binary;
using orvex_test::Pipe;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Records every write as a piece of its own, so a test sees where each write
// (and so each flush) ended; fails the write numbered `fail_at` (from 0) and
// every later one with `error`.
class Recorder : public orvex_fetch::Output {
 public:
  explicit Recorder(std::size_t fail_at = SIZE_MAX, int error = ENOSPC) : fail_at_(fail_at), error_(error) {}

  int write(std::string_view bytes) override {
    ++calls;
    if (calls > fail_at_) return error_;
    pieces.emplace_back(bytes);
    return 0;
  }
  std::string all() const {
    std::string joined;
    for (const auto& p : pieces) joined += p;
    return joined;
  }

  std::vector<std::string> pieces;
  std::size_t calls = 0;

 private:
  std::size_t fail_at_;
  int error_;
};

std::vector<std::future<std::string>> Ready(const std::vector<std::string>& bodies) {
  std::vector<std::future<std::string>> pending;
  for (const auto& b : bodies) {
    std::promise<std::string> p;
    p.set_value(b);
    pending.push_back(p.get_future());
  }
  return pending;
}

TEST(PrintInOrder, PrintsInLaunchOrderWhenTasksFinishInReverse) {
  const std::vector<std::string> bodies = {"first", "sec\0nd"s, "", "fourth\n"};
  std::vector<std::promise<std::string>> promises(bodies.size());
  std::vector<std::future<std::string>> pending;
  for (auto& p : promises) pending.push_back(p.get_future());

  // The last launched finishes first; the printer must still wait for the first.
  std::thread finisher([&] {
    for (std::size_t i = bodies.size(); i-- > 0;) {
      std::this_thread::sleep_for(20ms);
      promises[i].set_value(bodies[i]);
    }
  });
  Recorder out;
  std::ostringstream err;
  const int status = orvex_fetch::PrintInOrder(pending, out, err);
  finisher.join();

  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.all(), "first\n\nsec\0nd\n\n\n\nfourth\n\n\n"s);
  EXPECT_EQ(err.str(), "");
  // Each body, then LF and a flush, then LF and a flush: nothing is held
  // back for the next body.
  const std::vector<std::string> writes = {"first", "\n", "\n", "sec\0nd"s, "\n", "\n",
                                           "",      "\n", "\n", "fourth\n", "\n", "\n"};
  EXPECT_EQ(out.pieces, writes);
}

// Each way a task can fail, alone among tasks that succeed: an empty body in
// its place, one line naming it, and status 1.
TEST(PrintInOrder, AFailedTaskPrintsEmptyInItsPlaceAndIsReported) {
  const std::system_error no_thread(std::make_error_code(std::errc::resource_unavailable_try_again));
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a standard exception", std::make_exception_ptr(std::runtime_error("boom")), "boom"},
      {"a thread that could not start", std::make_exception_ptr(no_thread), no_thread.what()},
      {"something not an exception", std::make_exception_ptr(42), "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::future<std::string>> pending;
    pending.push_back(std::async(std::launch::async, [] { return std::string("a"); }));
    pending.push_back(
        std::async(std::launch::async, [f = c.failure]() -> std::string { std::rethrow_exception(f); }));
    pending.push_back(std::async(std::launch::async, [] { return std::string("c"); }));
    Recorder out;
    std::ostringstream err;
    EXPECT_EQ(orvex_fetch::PrintInOrder(pending, out, err), 1);
    EXPECT_EQ(out.all(), "a\n\n\n\nc\n\n");
    EXPECT_EQ(err.str(), "orvex-fetch: task 2 failed: " + c.message + "\n");
  }
}

// Whichever of the twelve writes fails first, the writes before it stand,
// none is tried after it, and one line names the error.
TEST(PrintInOrder, TheFirstFailedWriteEndsTheWritingAndIsReportedOnce) {
  const std::vector<std::string> bodies = {"one", "", "three", "four"};
  const std::vector<std::string> all = {"one",   "\n", "\n", "",     "\n", "\n",
                                        "three", "\n", "\n", "four", "\n", "\n"};
  for (const int error : {ENOSPC, EPIPE}) {
    for (std::size_t fail_at = 0; fail_at < all.size(); ++fail_at) {
      SCOPED_TRACE("write " + std::to_string(fail_at) + " fails with " + std::strerror(error));
      auto pending = Ready(bodies);
      Recorder out(fail_at, error);
      std::ostringstream err;
      EXPECT_EQ(orvex_fetch::PrintInOrder(pending, out, err), 1);
      EXPECT_EQ(out.pieces, std::vector<std::string>(all.begin(), all.begin() + fail_at));
      EXPECT_EQ(out.calls, fail_at + 1);
      EXPECT_EQ(err.str(), "orvex-fetch: write error: " + std::string(std::strerror(error)) + "\n");
    }
  }
}

TEST(PrintInOrder, AfterAFailedWriteEveryTaskIsStillWaitedFor) {
  std::vector<std::promise<std::string>> promises(4);
  std::vector<std::future<std::string>> pending;
  for (auto& p : promises) pending.push_back(p.get_future());
  std::atomic<int> finished{0};
  std::thread tasks([&] {
    for (auto& p : promises) {
      std::this_thread::sleep_for(20ms);
      ++finished;
      p.set_value("body");
    }
  });
  Recorder out(0, EPIPE);
  std::ostringstream err;
  const int status = orvex_fetch::PrintInOrder(pending, out, err);
  const int finished_on_return = finished;
  tasks.join();

  EXPECT_EQ(status, 1);
  EXPECT_EQ(finished_on_return, 4);
  EXPECT_EQ(out.calls, 1U);
  EXPECT_EQ(err.str(), "orvex-fetch: write error: Broken pipe\n");
}

TEST(PrintInOrder, AFailedTaskIsStillReportedAfterAFailedWrite) {
  std::vector<std::future<std::string>> pending = Ready({"a", "b"});
  std::promise<std::string> not_started;
  not_started.set_exception(std::make_exception_ptr(std::runtime_error("no thread")));
  pending.push_back(not_started.get_future());
  Recorder out(1, ENOSPC);
  std::ostringstream err;
  EXPECT_EQ(orvex_fetch::PrintInOrder(pending, out, err), 1);
  EXPECT_EQ(out.all(), "a");
  EXPECT_EQ(err.str(),
            "orvex-fetch: write error: No space left on device\n"
            "orvex-fetch: task 3 failed: no thread\n");
}

// Far slower than a writer fills the pipe.
std::string ReadSlowly(int fd) {
  return orvex_test::ReadSlowly(fd, 4096, std::chrono::microseconds(200));
}

TEST(FdOutput, EachWriteIsInTheDescriptorWhenItReturns) {
  Pipe pipe;
  orvex_fetch::FdOutput out(pipe.writer());
  ASSERT_EQ(::fcntl(pipe.reader(), F_SETFL, O_NONBLOCK), 0);
  char buf[16];
  for (const std::string piece : {"body", "\n", "\n"}) {
    ASSERT_EQ(out.write(piece), 0);
    EXPECT_EQ(::read(pipe.reader(), buf, sizeof buf), static_cast<ssize_t>(piece.size()));
    EXPECT_EQ(std::string(buf, piece.size()), piece);
  }
}

TEST(FdOutput, ReportsTheErrnoOfAFailedWrite) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0) << std::strerror(errno);
  EXPECT_EQ(orvex_fetch::FdOutput(full).write("x"), ENOSPC);
  ::close(full);

  // As in the program: SIGPIPE ignored, a reader gone is an EPIPE.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.close(0);
  EXPECT_EQ(orvex_fetch::FdOutput(pipe.writer()).write("x"), EPIPE);
  std::signal(SIGPIPE, previous);

  EXPECT_EQ(orvex_fetch::FdOutput(-1).write("x"), EBADF);
}

// A non-blocking descriptor that fills up is waited on, not given up: every
// byte reaches a reader far slower than the writer.
TEST(FdOutput, NonBlockingAndFullLosesNothing) {
  const std::string bytes = Binary(1 << 20);
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.writer(), F_SETFL, O_NONBLOCK), 0);
  auto got = std::async(std::launch::async, ReadSlowly, pipe.reader());
  EXPECT_EQ(orvex_fetch::FdOutput(pipe.writer()).write(bytes), 0);
  pipe.close(1);
  EXPECT_TRUE(got.get() == bytes);
}

TEST(FdOutput, NonBlockingWithNobodyReadingGivesUpAfterTheStallLimit) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.writer(), F_SETFL, O_NONBLOCK), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(orvex_fetch::FdOutput(pipe.writer(), 100ms).write(Binary(1 << 20)), EAGAIN);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

void Nothing(int /*signal*/) {}

// Signals that land while a write blocks cut it short or interrupt it; the
// writer resumes either way and every byte arrives in order.
TEST(FdOutput, InterruptedAndShortWritesAreResumed) {
  struct sigaction quiet {};
  quiet.sa_handler = Nothing;  // no SA_RESTART: the write comes back early
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);

  const std::string bytes = Binary(4 << 20);
  Pipe pipe;
  auto got = std::async(std::launch::async, ReadSlowly, pipe.reader());
  const pthread_t writer = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(300us);
    }
  });
  const int result = orvex_fetch::FdOutput(pipe.writer()).write(bytes);
  done = true;
  interrupter.join();
  pipe.close(1);
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(result, 0) << std::strerror(result);
  EXPECT_TRUE(got.get() == bytes);
}

}  // namespace
