// The test world's own promises, which every other suite leans on: Run's
// limit holds on the process whatever its pipes do, nothing leaks a
// descriptor when it fails, and what the test host and the probe report
// comes back as it went.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testworld/process.hpp"
#include "testworld/reports.hpp"
#include "testworld/server.hpp"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Counts the entries of /proc/self/fd. The iterator's own descriptor is among them, so a count is
// one too high and only the comparison of two counts means anything.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Run, LimitHoldsOnAChildThatClosedItsPipes) {
  const auto start = Clock::now();
  // The exec points both outputs at /dev/null, so the pipes reach end of file at once while the
  // shell lives on for 3 s. A Run that took end of file for the child's end would miss its limit
  // here.
  const auto r = orvex_test::Run({"sh", "-c", "exec >/dev/null 2>&1; sleep 3"}, milliseconds(500));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  // Generous: only that the limit works at all, well before the sleep ends.
  EXPECT_LT(Clock::now() - start, milliseconds(2500));
}

TEST(Run, AChildThatExitedIsNotTimedOutWhileAGrandchildHoldsItsPipe) {
  const auto start = Clock::now();
  // The shell prints the sleep's pid and exits at once, but the sleep inherits both pipes and
  // keeps them from reaching end of file for 3 s.
  const auto r = orvex_test::Run({"sh", "-c", "sleep 3 & echo $!"}, milliseconds(10000));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  // The 10 s limit is longer than the sleep, so timed_out alone would not show a Run that waited
  // for end of file; this bound, shorter than the sleep, does.
  EXPECT_LT(Clock::now() - start, milliseconds(2500));
  // Stops the test here, since std::stol throws on an empty string.
  ASSERT_FALSE(r.out.empty());
  // The grandchild is killed with the run: gone, or a zombie its new parent
  // has yet to reap.
  const std::string stat = "/proc/" + std::to_string(std::stol(r.out)) + "/stat";
  bool ended = false;
  for (int tries = 0; tries < 200 && !ended; ++tries) {
    std::ifstream f(stat);
    std::string pid, name, state;
    // The file starts with the pid, the name in parentheses and the state letter. A failed read
    // means the process is gone. With 10 ms between tries, the loop gives it about 2 s.
    ended = !(f >> pid >> name >> state) || state == "Z";
    if (!ended) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(ended) << "the sleep it started still runs";
}

TEST(Run, OutputWrittenJustBeforeExitArrivesWhole) {
  // 200000 bytes are more than a Linux pipe holds by default (64 KiB), so Run must read while the
  // child runs, and still collect what is left in the pipes after it exits.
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
  // open takes the lowest free number, so these are the three lowest. With 0 to 4 in use they are
  // 5, 6 and 7, and a limit of 8 leaves just those: the first pipe takes 5 and 6, and 7 alone is
  // too few for a second.
  const int highest = std::max({probe[0], probe[1], probe[2]});
  for (const int fd : probe) ::close(fd);
  const std::size_t before = OpenDescriptors();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit is lowered; the hard one stays, so the process may raise the soft one
  // again without privileges.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool threw = false;
  try {
    orvex_test::Run({"true"});
  } catch (const std::runtime_error&) {
    // Only noted here, so that the old limit is back before anything is checked.
    threw = true;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(threw);
  // Had the first pipe stayed open, the count would be two higher.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(Server, RefusedAddressLeaksNoListener) {
  const std::size_t before = OpenDescriptors();
  // The first two cannot be parsed. The last is well formed but from a range reserved for
  // documentation, so its refusal has to come later, once a socket may already be open.
  for (const char* address : {"not-an-address", "::not:v6", "192.0.2.1"}) {
    SCOPED_TRACE(address);
    // No destructor runs for an object whose constructor threw, so the constructor itself must see
    // to it that what it opened is closed.
    EXPECT_THROW(orvex_test::Server(orvex_test::Reply{}, std::nullopt, address), std::runtime_error);
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

TEST(Reports, EveryByteComesBackAsItWent) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  orvex_test::HostRecord record;
  record.connections = {all, "", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"};
  record.nginx_log = {"1 127.0.0.1 \"GET / HTTP/2.0\" 200 25 HTTP/2.0"};
  // Three connections and one log entry make the four lines expected below; a newline byte left
  // unescaped would add to them.
  const std::string lines = orvex_test::RecordLines(record);
  // One line each, in plain ASCII, whatever the bytes.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
  // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
  // unsigned, they fail the upper one.
  EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [](char c) {
    return c == '\n' || (c >= 0x20 && c < 0x7f);
  })) << lines;
  const auto back = orvex_test::ReadHostRecord(lines);
  EXPECT_EQ(back.connections, record.connections);
  EXPECT_EQ(back.nginx_log, record.nginx_log);

  const orvex_test::ProbeReport report{-7, 404, all, "said \"no\" \\ twice"};
  // The second report is a default one, so that an empty body is read back too.
  const auto reports = orvex_test::ReadProbeReports(orvex_test::ProbeLine(report) + "\n" +
                                                    orvex_test::ProbeLine(orvex_test::ProbeReport{}));
  ASSERT_EQ(reports.size(), 2U);
  EXPECT_EQ(reports[0].result, -7);
  EXPECT_EQ(reports[0].status, 404);
  EXPECT_EQ(reports[0].body, all);
  EXPECT_EQ(reports[0].error, report.error);
  EXPECT_EQ(reports[1].body, "");
}

// What the benchmarks record and the test host's timeline: texts that need
// escaping, numbers with fractions and exponents, and null for what is no
// number.
TEST(Reports, NumbersAndTheTimelineComeBackAsTheyWent) {
  const std::string line = orvex_test::JsonLine()
                               .add("a \"name\"\n", "a\\b")
                               .add("ms", 12.25)
                               .add("tiny", 1e-7)
                               .add("never", -1.0)
                               .add("count", std::size_t{3})
                               .add("nan", std::nan(""))
                               .str();
  const auto objects = orvex_test::ReadJsonLines(line);
  ASSERT_EQ(objects.size(), 1U);
  // Values come back as text whatever their kind: 1e-7 as "1e-07", -1.0 as "-1", and the null
  // written for NaN as an empty string.
  EXPECT_EQ(objects[0], (orvex_test::JsonFields{{"a \"name\"\n", "a\\b"},
                                                {"ms", "12.25"},
                                                {"tiny", "1e-07"},
                                                {"never", "-1"},
                                                {"count", "3"},
                                                {"nan", ""}}));

  const std::vector<orvex_test::TimelineEntry> timeline = {{0.5, 1.25, 2, 3, 4.75, true}, {}};
  const auto back = orvex_test::ReadJsonLines(orvex_test::TimelineLines(timeline));
  ASSERT_EQ(back.size(), 2U);
  // The connection number is not part of an entry; it follows from the entry's place in the list.
  EXPECT_EQ(back[0], (orvex_test::JsonFields{{"connection", "0"},
                                             {"accepted", "0.5"},
                                             {"secured", "1.25"},
                                             {"requested", "2"},
                                             {"answering", "3"},
                                             {"ended", "4.75"},
                                             {"resumed", "1"}}));
  EXPECT_EQ(back[1].at("accepted"), "-1");
  EXPECT_EQ(back[1].at("resumed"), "0");
  const auto entries = orvex_test::ReadTimeline(orvex_test::TimelineLines(timeline));
  ASSERT_EQ(entries.size(), 2U);
  // Exact comparison holds because 1.25 and 4.75 have exact binary forms and few digits, so
  // nothing is rounded on the way through text.
  EXPECT_EQ(entries[0].secured, 1.25);
  EXPECT_EQ(entries[0].ended, 4.75);
  EXPECT_TRUE(entries[0].resumed);
  EXPECT_EQ(entries[1].requested, -1);
  EXPECT_FALSE(entries[1].resumed);
}

TEST(Reports, WhatIsNotOneIsRefused) {
  // In turn: no JSON at all, an object cut off, an escape for 256 (one past the highest byte), a
  // missing error field, a minus without digits and with text after the object, a point without
  // decimals, and an exponent without digits.
  for (const char* text : {"result=0 status=200 body= error=", "{\"result\": 0, \"status\": 200",
                           "{\"result\": 0, \"status\": 200, \"body\": \"\\u0100\", \"error\": \"\"}",
                           "{\"result\": 0, \"status\": 200, \"body\": \"\"}",
                           "{\"result\": -, \"status\": 200, \"body\": \"\", \"error\": \"\"} x",
                           "{\"result\": 1., \"status\": 200, \"body\": \"\", \"error\": \"\"}",
                           "{\"result\": 1e, \"status\": 200, \"body\": \"\", \"error\": \"\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(orvex_test::ReadProbeReports(text), std::runtime_error);
  }
  // A record whose connections are not in their order.
  EXPECT_THROW(orvex_test::ReadHostRecord("{\"connection\": 1, \"received\": \"\"}\n"), std::runtime_error);
}

}  // namespace
