// The torture test, as curl's own suite runs one: for every N, the N-th
// allocation fails during one operation (a get, header, useragent, a copy),
// and then
// - nothing has crashed, and nothing has leaked (a leak check after every N,
//   by valgrind or LeakSanitizer);
// - a get that reports CURLE_OK lost nothing: its body is byte-exact and the
//   server saw the request with every header line and the user agent;
// - a failed get returned at most a prefix of the body;
// - a setter or copy that threw std::bad_alloc left its object as it was,
//   and one that returned left it as asked (or, for header, without lines);
// - the same object's next get, with nothing failing, succeeds byte-exact.
// A sweep ends when the operation makes fewer than N allocations, so that
// nothing failed: it had N - 1 allocation points.
//
// Each test runs in a child process of its own: under valgrind, or as it is
// in a LeakSanitizer build, and for HTTPS inside a namespace that trusts a
// throwaway CA. The child prints its figures on lines starting "torture:".

#include <orvex/curl.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "shim/faults.hpp"
#include "support/certs.hpp"
#include "support/namespace.hpp"
#include "support/process.hpp"
#include "support/server.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_LSAN 1
#endif
#endif
#ifdef ORVEX_LSAN
#include <sanitizer/lsan_interface.h>
#endif
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define ORVEX_HAVE_VALGRIND_H 1
#endif

namespace {

namespace faults = orvex_test::faults;
using orvex_test::Reply;
using orvex_test::Server;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kChild = "ORVEX_TORTURE_CHILD";  // set in the child that runs a sweep
constexpr std::int64_t kSafetyMs = 20000;              // each get's own limit

// This libcurl's TLS library and its version.
std::string Tls() {
  const char* const ssl = curl_version_info(CURLVERSION_NOW)->ssl_version;
  return ssl != nullptr ? ssl : "no TLS";
}

Reply Answer(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

// ---------------------------------------------------------------------------
// Leak checks

bool UnderValgrind() {
#ifdef ORVEX_HAVE_VALGRIND_H
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

bool LeakChecked() {
#ifdef ORVEX_LSAN
  return true;
#else
  return UnderValgrind();
#endif
}

// Sees whether blocks that nothing points to have appeared since it was
// made; the leak checker's report names them and where they came from.
class LeakWatch {
 public:
  LeakWatch() : base_(Leaked()) {
#ifdef ORVEX_LSAN
    // LeakSanitizer only says whether there are any.
    EXPECT_EQ(base_, 0U) << "leaks before the sweep began";
#endif
  }
  bool grew() const {
    return Leaked() > base_;
  }

 private:
  static std::size_t Leaked() {
#ifdef ORVEX_LSAN
    return __lsan_do_recoverable_leak_check() != 0 ? 1 : 0;
#elif defined(ORVEX_HAVE_VALGRIND_H)
    VALGRIND_DO_ADDED_LEAK_CHECK;
    // Definitely and indirectly lost; possibly lost, still reachable and
    // suppressed bytes are not leaks of ours.
    unsigned long leaked = 0;
    [[maybe_unused]] unsigned long dubious = 0;
    [[maybe_unused]] unsigned long reachable = 0;
    [[maybe_unused]] unsigned long suppressed = 0;
    VALGRIND_COUNT_LEAKS(leaked, dubious, reachable, suppressed);
    return leaked;
#else
    return 0;
#endif
  }

  std::size_t base_;
};

// ---------------------------------------------------------------------------
// The child process

std::string Self() {
  std::vector<char> path(4096);
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string ThisTest() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Why this test cannot run its sweep in a child here, or nothing.
std::optional<std::string> NoChildHere() {
#ifndef ORVEX_LSAN
#ifndef ORVEX_HAVE_VALGRIND_H
  return "built without valgrind's headers (package valgrind), so leaks could not be checked";
#endif
  if (orvex_test::Run({"sh", "-c", "command -v valgrind"}).status != 0) return "valgrind is not installed";
#endif
  return std::nullopt;
}

// Runs this very test again in a child process, after `prefix` (a namespace,
// say): under valgrind unless this build has LeakSanitizer. Its failures
// become ours, and its figures are printed here.
void RunInChild(const std::vector<std::string>& prefix, const std::vector<std::string>& env,
                milliseconds limit) {
  std::vector<std::string> argv = prefix;
  argv.emplace_back("env");
  argv.emplace_back(std::string(kChild) + "=1");
  argv.insert(argv.end(), env.begin(), env.end());
#ifndef ORVEX_LSAN
  // By default valgrind takes the place of every malloc, the fault shim's
  // too; "nouserintercepts" leaves ours, which call libc's, which it takes.
  for (const char* a : {"valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                        "--errors-for-leak-kinds=definite,indirect", "--show-leak-kinds=definite,indirect",
                        "--soname-synonyms=somalloc=nouserintercepts"}) {
    argv.emplace_back(a);
  }
#endif
  argv.push_back(Self());
  argv.push_back("--gtest_filter=" + ThisTest());
  const auto start = Clock::now();
  const orvex_test::RunResult r = orvex_test::Run(argv, limit);
  const auto wall = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("torture:", 0) == 0) std::cout << line << '\n';
  }
  std::cout << "torture: the child took " << wall.count() << " ms\n";
  EXPECT_FALSE(r.timed_out) << "the sweep outlived " << limit.count() << " ms";
  EXPECT_TRUE(r.status == 0 && r.out.find("[  PASSED  ] 1 test.") != std::string::npos)
      << "the child ended with status " << r.status << ":\n"
      << r.out << r.err;
}

bool InChild() {
  if (std::getenv(kChild) == nullptr) return false;
  EXPECT_TRUE(LeakChecked()) << "the child runs under no leak checker";
  return true;
}

// ---------------------------------------------------------------------------
// One get, with one allocation failing

struct Want {
  std::string url;
  std::string request;  // exactly what the server must receive
  std::string body;     // exactly what it sends
  // The object comes with a connection kept open: its last one, on which it
  // has sent one request already.
  bool kept = false;
  // Point N is the N-th copy of the watched texts (faults::watch_copies),
  // not the N-th allocation.
  bool by_copy = false;
};

// The requests in one connection's record, each up to its blank line, and
// whatever came after the last of them.
std::vector<std::string> Requests(const std::string& record) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (auto end = record.find("\r\n\r\n"); end != std::string::npos; end = record.find("\r\n\r\n", from)) {
    out.push_back(record.substr(from, end + 4 - from));
    from = end + 4;
  }
  if (from < record.size()) out.push_back(record.substr(from));
  return out;
}

struct Figures {
  std::size_t points = 0;  // allocations of a get with none failing
  std::size_t runs = 0;
  std::map<CURLcode, std::size_t> codes;
  std::size_t threw = 0;
  std::size_t threads = 0;  // resolver threads libcurl started

  std::string codes_text() const {
    std::string text;
    for (const auto& [code, n] : codes) {
      text += (text.empty() ? "" : ", ") + std::to_string(n) + "x " + curl_easy_strerror(code);
    }
    if (threw > 0) text += ", " + std::to_string(threw) + "x std::bad_alloc from the copy";
    if (threads > 0) text += "; libcurl's resolver thread started " + std::to_string(threads) + "x";
    return text;
  }
};

// Runs client.get with allocation `n` failing, then a get with nothing
// failing on the same object, and checks both. Returns how many allocations
// the first get made.
std::size_t GetFailingAt(std::size_t n, orvex::Curl& client, Server& server, const Want& want,
                         Figures& figures) {
  const std::size_t before = server.accepted();
  std::string got;
  bool threw = false;
  if (want.by_copy) {
    faults::arm_copy(n);
  } else {
    faults::arm(n);
  }
  try {
    got = client.get(want.url);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  const std::size_t made = faults::disarm();
  const CURLcode code = client.lastresult();
  const long status = client.laststatus();
  figures.threads += faults::threads_started();
  ++figures.runs;

  const std::string second = client.get(want.url);
  EXPECT_EQ(client.lastresult(), CURLE_OK)
      << "the get after the failure: " << curl_easy_strerror(client.lastresult());
  EXPECT_TRUE(second == want.body) << "the get after the failure returned " << second.size() << " bytes";
  client.reuse(false);  // closes a kept connection, so that every record is whole

  // The server accepts a little after libcurl connects, so the first get's
  // connection, if it made one, may be counted only now; it came first. A
  // kept connection holds the request made before, then maybe theirs.
  EXPECT_TRUE(server.wait_ended(server.accepted())) << "a connection did not end";
  std::vector<std::string> records;
  for (std::size_t i = want.kept ? before - 1 : before; i < server.accepted(); ++i) {
    for (auto& request : Requests(server.take(i))) records.push_back(std::move(request));
  }
  if (want.kept && !records.empty()) records.erase(records.begin());
  // libcurl sends a get once more, on a new connection, when a kept one
  // fails before any answer: then it is the same request again.
  EXPECT_TRUE(!records.empty() && records.size() <= (want.kept ? 3U : 2U))
      << records.size() << " requests for two gets";
  if (records.empty()) return made;
  EXPECT_EQ(records.back(), want.request) << "the get after the failure sent another request";
  records.pop_back();
  const std::string request = records.empty() ? std::string() : records.back();
  if (records.size() == 2) {
    EXPECT_EQ(records.front(), want.request) << "a get sent again was not the same";
  }

  if (threw) {
    // Only the copy that get returns may throw, once the transfer is done.
    ++figures.threw;
    EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
    EXPECT_EQ(request, want.request);
  } else {
    ++figures.codes[code];
    if (code == CURLE_OK) {
      EXPECT_TRUE(got == want.body) << "CURLE_OK with " << got.size() << " bytes of " << want.body.size()
                                    << ", or other bytes";
      EXPECT_EQ(request, want.request) << "CURLE_OK, but the server saw another request";
      EXPECT_EQ(status, 200);
    } else {
      // The URL and the settings are good: a code that blames them hides
      // that memory ran out.
      for (const CURLcode blame :
           {CURLE_URL_MALFORMAT, CURLE_UNSUPPORTED_PROTOCOL, CURLE_BAD_FUNCTION_ARGUMENT}) {
        EXPECT_NE(code, blame) << curl_easy_strerror(code);
      }
      EXPECT_LE(got.size(), want.body.size());
      EXPECT_TRUE(want.body.compare(0, got.size(), got) == 0) << "a failed get returned bytes never sent";
      if (request.empty()) {
        EXPECT_EQ(status, 0) << "no request went out, yet a status is reported";
      }
    }
  }
  return made;
}

using Sampler = std::function<std::vector<std::size_t>(std::size_t points)>;

// Sweeps allocation points 1, 2, ... of one get until nothing fails, or only
// the points `sampler` picks when given, each on a new object from `make`
// (an object that has made a get keeps its body's memory, and its next body
// would not need to grow). Stops at the first failed check or leak, naming
// the point.
Figures SweepGet(const std::function<orvex::Curl()>& make, Server& server, const Want& want,
                 const Sampler& sampler = nullptr) {
  Figures figures;
  make().get(want.url);  // libcurl's one-time set-up is no point of a get
  {
    orvex::Curl client = make();
    faults::arm(0);
    client.get(want.url);
    figures.points = faults::disarm();
    EXPECT_EQ(client.lastresult(), CURLE_OK) << "the get fails with nothing failing";
  }
  server.wait_ended(server.accepted());
  const std::vector<std::size_t> sample = sampler ? sampler(figures.points) : std::vector<std::size_t>();

  const LeakWatch leaks;
  const std::size_t most = sample.empty() ? figures.points + 50 : sample.size();
  for (std::size_t i = 0; i < most; ++i) {
    const std::size_t n = sample.empty() ? i + 1 : sample[i];
    const std::string point = (want.by_copy ? "watched copy " : "allocation ") + std::to_string(n);
    SCOPED_TRACE(point + " of " + std::to_string(figures.points) + " failing");
    // Shown only when the child fails: the point a crash came at.
    std::cerr << "torture: " << point << " failing\n";
    std::size_t made = 0;
    {
      orvex::Curl client = make();
      made = GetFailingAt(n, client, server, want, figures);
    }
    if (leaks.grew()) ADD_FAILURE() << "a leak (the leak checker's report above says where)";
    if (::testing::Test::HasFailure()) break;
    if (sample.empty() && made < n) return figures;
  }
  if (sample.empty() && !::testing::Test::HasFailure()) {
    ADD_FAILURE() << "the sweep did not end: the get keeps making more allocations";
  }
  return figures;
}

std::string AllBytes(std::size_t repeat) {
  std::string bytes;
  for (std::size_t i = 0; i < repeat; ++i) {
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

// 40 KiB with every byte value: libcurl hands it over in several pieces, so
// the body grows (and may fail to) more than once.
std::string Body() {
  return AllBytes(160);
}

// The settings of the "everything set" cases: three lines, and a user agent
// too long for the string's own buffer, so that copying it allocates.
void SetEverything(orvex::Curl& client) {
  client.header("Accept", "text/plain").header("X-Id", "7").header("X-Trace", "torture-0001");
  client.useragent("orvex-torture/1.0 (every allocation fails once)");
}

std::string Request(const std::string& host, bool everything) {
  std::string r = "GET /t HTTP/1.1\r\nHost: " + host + "\r\n";
  if (everything) {
    r += "User-Agent: orvex-torture/1.0 (every allocation fails once)\r\nAccept: text/plain\r\nX-Id: "
         "7\r\nX-Trace: torture-0001\r\n";
  } else {
    r += "Accept: */*\r\n";
  }
  return r + "\r\n";
}

// ---------------------------------------------------------------------------
// Plain HTTP

TEST(Torture, EveryAllocationOfAGetOverHttp) {
  if (!InChild()) {
    if (const auto why = NoChildHere()) GTEST_SKIP() << *why;
    return RunInChild({}, {}, milliseconds(240000));
  }
  Server server(Answer(Body()));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    bool everything;
    // A kept handle that has made a get already, so that the get under test
    // resets it and finds its connection gone; and a cap above the body.
    bool reused_and_capped;
  };
  for (const Case& c :
       {Case{"new object", false, false}, Case{"3 header lines and a user agent", true, false},
        Case{"3 header lines, a user agent, a kept handle and a body cap", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string url = server.url("/t");
    const auto make = [&c, &url] {
      orvex::Curl client;
      client.timeout(kSafetyMs);
      if (c.everything) SetEverything(client);
      if (c.reused_and_capped) {
        client.reuse(true).maxbody(Body().size() + 1);
        client.get(url);
      }
      return client;
    };
    const auto start = Clock::now();
    const Figures f = SweepGet(make, server, {url, Request(host, c.everything), Body()});
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    std::cout << "torture: HTTP get, " << c.name << ", " << Tls() << ": " << f.points
              << " allocation points, " << f.runs << " runs in " << took << " ms: " << f.codes_text() << '\n';
    if (::testing::Test::HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------
// The setters and the copies

// Runs `round(n)` for n = 1, 2, ... until a round makes fewer than n
// allocations in the operation it arms for (it returns that count). Every
// object a round makes is gone before the leak check that follows it.
std::size_t SweepOperation(const std::function<std::size_t(std::size_t n)>& round) {
  const LeakWatch leaks;
  for (std::size_t n = 1; n < 10000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
    const std::size_t made = round(n);
    if (leaks.grew()) ADD_FAILURE() << "a leak (the leak checker's report above says where)";
    if (::testing::Test::HasFailure()) return n;
    if (made < n) return made;
  }
  ADD_FAILURE() << "the sweep did not end";
  return 0;
}

// Runs `operation` with allocation `n` failing; whether it threw
// std::bad_alloc (any other exception fails the test), and its allocations.
std::pair<bool, std::size_t> Failing(std::size_t n, const std::function<void()>& operation) {
  bool threw = false;
  faults::arm(n);
  try {
    operation();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  return {threw, faults::disarm()};
}

// One get with nothing failing; what the server received.
std::string Sent(orvex::Curl& client, Server& server) {
  const std::size_t before = server.accepted();
  EXPECT_TRUE(client.get(server.url("/t")) == Body());
  EXPECT_EQ(client.lastresult(), CURLE_OK);
  EXPECT_TRUE(server.wait_ended(before + 1));
  return server.take(before);
}

TEST(Torture, EveryAllocationOfTheSettersAndCopies) {
  if (!InChild()) {
    if (const auto why = NoChildHere()) GTEST_SKIP() << *why;
    return RunInChild({}, {}, milliseconds(240000));
  }
  Server server(Answer(Body()));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string head = "GET /t HTTP/1.1\r\nHost: " + host + "\r\n";
  const std::string old_agent = "User-Agent: orvex-torture/0.9 (the agent before)\r\n";
  const std::string new_agent = "User-Agent: orvex-torture/1.0 (every allocation fails once)\r\n";
  const std::string two_lines = "Accept: text/plain\r\nX-Id: 7\r\n";
  const std::string before_request = head + old_agent + two_lines + "\r\n";
  const std::string full_request = Request(host, true);
  // Made before any allocation fails, so that only the operation's own count.
  const std::string name = "X-Trace";
  const std::string value = "torture-0001";
  const std::string agent = "orvex-torture/1.0 (every allocation fails once)";

  // Two lines and an earlier user agent; and everything set, after a get, so
  // that a copy has a body to copy too.
  const auto earlier = [] {
    orvex::Curl client;
    client.timeout(kSafetyMs);
    client.header("Accept", "text/plain").header("X-Id", "7");
    client.useragent("orvex-torture/0.9 (the agent before)");
    return client;
  };
  const auto full = [&] {
    orvex::Curl client;
    client.timeout(kSafetyMs);
    SetEverything(client);
    EXPECT_EQ(Sent(client, server), full_request);
    return client;
  };

  struct Case {
    const char* name;
    std::function<std::size_t(std::size_t n)> round;
  };
  const std::vector<Case> cases = {
      {"header",
       [&](std::size_t n) {
         orvex::Curl client = earlier();
         const auto [threw, made] = Failing(n, [&] { client.header(name, value); });
         if (threw) {
           EXPECT_EQ(Sent(client, server), before_request) << "a header that threw changed the object";
         } else if (made >= n) {
           // libcurl could not store the line: all lines are dropped.
           EXPECT_EQ(Sent(client, server), head + old_agent + "Accept: */*\r\n\r\n");
         } else {
           EXPECT_EQ(Sent(client, server), head + old_agent + two_lines + name + ": " + value + "\r\n\r\n");
         }
         return made;
       }},
      {"useragent",
       [&](std::size_t n) {
         orvex::Curl client = earlier();
         const auto [threw, made] = Failing(n, [&] { client.useragent(agent); });
         EXPECT_EQ(Sent(client, server), head + (threw ? old_agent : new_agent) + two_lines + "\r\n");
         return made;
       }},
      {"copy construction",
       [&](std::size_t n) {
         orvex::Curl source = full();
         std::optional<orvex::Curl> copy;
         const auto [threw, made] = Failing(n, [&] { copy.emplace(source); });
         EXPECT_EQ(copy.has_value(), !threw);
         if (copy) {
           EXPECT_EQ(Sent(*copy, server), full_request);
         }
         EXPECT_EQ(Sent(source, server), full_request) << "the copy changed its source";
         return made;
       }},
      {"copy assignment",
       [&](std::size_t n) {
         orvex::Curl source = full();
         orvex::Curl target = earlier();
         const auto [threw, made] = Failing(n, [&] { target = source; });
         EXPECT_EQ(Sent(target, server), threw ? before_request : full_request)
             << "an assignment that threw changed its target";
         EXPECT_EQ(Sent(source, server), full_request) << "the assignment changed its source";
         return made;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t points = SweepOperation(c.round);
    if (::testing::Test::HasFailure()) return;
    std::cout << "torture: " << c.name << ": " << points << " allocation points\n";
  }
}

// A refused setter changes nothing, not even the heap: some refusals, an
// empty name above all, look on the wire just like lines libcurl drops.
TEST(RefusedInput, TakesNoMemory) {
  using namespace std::string_literals;
  enum class Call { kHeader, kMap, kUserAgent };
  struct Case {
    const char* name;
    Call call;
    std::string first;  // the name, or the user agent
    std::string value;
  };
  const std::string text(64, 'x');  // past the string's own buffer
  // Every argument is made here, before anything is counted.
  const std::vector<Case> cases = {
      {"an empty name", Call::kHeader, "", text},
      {"a colon in a name", Call::kHeader, "X-A:B", text},
      {"a space in a name", Call::kHeader, "X A", text},
      {"a byte from 0x80 up in a name", Call::kHeader, "X-\xc3\xa9", text},
      {"VT in a value", Call::kHeader, "X-A", text + "\v"},
      {"DEL in a value", Call::kHeader, "X-A", text + "\x7f"},
      {"NUL in a value", Call::kHeader, "X-A", text + "\0"s},
      {"a map of refused entries", Call::kMap, "", ""},
      {"LF in a user agent", Call::kUserAgent, text + "\n", ""},
      {"0x01 in a user agent", Call::kUserAgent, text + "\x01", ""},
  };
  const std::map<std::string, std::string> refused_map = {{"", text}, {"a:" + text, "2"}, {"c", text + "\r"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::Curl client;
    client.header("X-Keep", "1").useragent("keep/1");
    faults::arm(0);
    if (c.call == Call::kHeader) client.header(c.first, c.value);
    if (c.call == Call::kMap) client.header(refused_map);
    if (c.call == Call::kUserAgent) client.useragent(c.first);
    EXPECT_EQ(faults::disarm(), 0U) << "a refused call allocated";
  }
}

// Each copy libcurl makes of the CA file's or directory's name failing in
// turn while a new object with reuse on gets over HTTPS, so that the TLS
// sessions go into its share: libcurl 7.88, when the copy of its settings
// into a session's slot fails, leaves in that slot a name it has freed, and
// its next store there frees it again. That comes within the same read on
// the OpenSSL flavour (the test server sends two session tickets), with the
// next connection on GnuTLS (the server here closes each one, so the get
// after the failure makes it). The allocations inside GnuTLS's export of
// the session, just before, are left out: when one fails, libcurl caches
// the buffer it never filled, and resuming from it reads uninitialised
// bytes (valgrind sees it; GnuTLS refuses the session).
TEST(Torture, EveryCopyOfATlsSessionStoreWithReuse) {
  if (!InChild()) {
    if (const auto why = NoChildHere()) GTEST_SKIP() << *why;
    if (const auto why = orvex_test::NamespacesUnavailable()) GTEST_SKIP() << *why;
    return RunInChild({}, {}, milliseconds(280000));
  }
  orvex_test::EnterNamespaces();
  const orvex_test::PrivateDir dir;
  const orvex_test::TestCerts certs = orvex_test::MakeCerts(dir.path(), "localhost");
  orvex_test::TrustOnly(certs.ca, dir.path());
  Server server(Answer(Body()), orvex_test::TlsFiles{certs.cert, certs.key});
  const std::string host = "localhost:" + std::to_string(server.port());
  const auto make = [] {
    orvex::Curl client;
    client.timeout(kSafetyMs);
    SetEverything(client);
    client.reuse(true);
    return client;
  };
  faults::watch_copies("/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs");
  const auto each_copy = [](std::size_t /*points*/) {
    std::vector<std::size_t> sample;
    for (std::size_t n = 1; n <= faults::copies(); ++n) sample.push_back(n);
    return sample;
  };
  const auto start = Clock::now();
  const Figures f =
      SweepGet(make, server, {"https://" + host + "/t", Request(host, true), Body(), false, true}, each_copy);
  faults::watch_copies(nullptr);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  std::cout << "torture: HTTPS get storing TLS sessions with reuse, " << Tls() << ": " << f.points
            << " allocation points, " << f.runs << " copies of the CA file's or directory's name in " << took
            << " ms: " << f.codes_text() << '\n';
  EXPECT_GT(f.runs, 0U) << "no copy of the CA file's or directory's name was seen";
}

// ---------------------------------------------------------------------------
// HTTPS, OpenSSL flavour

// `count` points spread evenly over [from, to].
void Spread(std::vector<std::size_t>& sample, std::size_t from, std::size_t to, std::size_t count) {
  if (to < from || count == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    sample.push_back(from + (count == 1 ? 0 : (to - from) * i / (count - 1)));
  }
}

// The points of an HTTPS get to sweep. Nearly all of its allocations are
// OpenSSL reading the system's CA bundle, the same code for each of some
// 140 certificates: the sample spreads a few points over those, and more
// over what comes before (libcurl's set-up, the TLS context) and after (our
// CA, the handshake, verification, the request, the body, the clean-up),
// where the last 80 (the body, and the session ticket that comes with it)
// are taken one by one when the leak checker is quick.
std::vector<std::size_t> HttpsSample(std::size_t points, bool quick) {
  constexpr std::size_t kHead = 400;   // before the bundle
  constexpr std::size_t kTail = 2500;  // after it
  std::vector<std::size_t> sample;
  if (points <= kHead + kTail) {
    Spread(sample, 1, points, quick ? 200 : 24);
  } else {
    Spread(sample, 1, kHead, quick ? 10 : 6);
    Spread(sample, kHead, points - kTail, quick ? 10 : 6);
    Spread(sample, points - kTail, points - 80, quick ? 20 : 10);
    Spread(sample, points - 79, points, quick ? 80 : 2);
  }
  std::sort(sample.begin(), sample.end());
  sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
  return sample;
}

TEST(Torture, SampledAllocationsOfAGetOverHttpsWithOpenSsl) {
  if (!InChild()) {
    if (const auto why = NoChildHere()) GTEST_SKIP() << *why;
    if (Tls().rfind("OpenSSL", 0) != 0) {
      GTEST_SKIP() << "this libcurl is " << Tls()
                   << ": the HTTPS sweep is the OpenSSL flavour's (GnuTLS can crash inside libtasn1 when an "
                      "allocation fails while it loads the CA certificates)";
    }
    if (const auto why = orvex_test::NamespacesUnavailable()) GTEST_SKIP() << *why;
    return RunInChild({}, {}, milliseconds(280000));
  }
  // The child trusts a throwaway CA inside namespaces of its own, laid over
  // the system's bundle: the client has no CA option. Made before the sweep,
  // which counts only the get's own allocations.
  orvex_test::EnterNamespaces();
  const orvex_test::PrivateDir dir;
  const orvex_test::TestCerts certs = orvex_test::MakeCerts(dir.path(), "localhost");
  orvex_test::TrustAlso(certs.ca, dir.path());
  Server server(Answer(Body()), orvex_test::TlsFiles{certs.cert, certs.key});
  // "localhost" is resolved by libcurl itself, on this thread.
  const std::string host = "localhost:" + std::to_string(server.port());
  // A failed allocation can leave OpenSSL waiting for a record that never
  // comes, until the limit: outside valgrind a get takes ~0.2 s, and 5 s is
  // plenty.
  const bool quick = !UnderValgrind();
  const auto make = [quick] {
    orvex::Curl client;
    client.timeout(quick ? 5000 : kSafetyMs);
    SetEverything(client);
    return client;
  };
  const Want want{"https://" + host + "/t", Request(host, true), Body()};

  const auto start = Clock::now();
  const Figures f =
      SweepGet(make, server, want, [quick](std::size_t points) { return HttpsSample(points, quick); });
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  std::cout << "torture: HTTPS get, 3 header lines and a user agent, " << Tls() << ": " << f.points
            << " allocation points, " << f.runs << " sampled (" << (quick ? "LeakSanitizer" : "valgrind")
            << ") in " << took << " ms: " << f.codes_text() << '\n';
}

// ---------------------------------------------------------------------------
// HTTPS, a kept connection, both flavours

// The get after one over a kept HTTPS connection, every allocation failing
// in turn: the connection, its TLS session and the DNS cache are the
// object's, and the get must still start from a fresh handle's settings.
// Few points, and the TLS set-up (where GnuTLS can crash loading CA
// certificates) is made before anything fails, so both flavours sweep all;
// the throwaway CA alone is trusted, so that each set-up is quick.
TEST(Torture, EveryAllocationOfAGetOnAKeptHttpsConnection) {
  if (!InChild()) {
    if (const auto why = NoChildHere()) GTEST_SKIP() << *why;
    if (const auto why = orvex_test::NamespacesUnavailable()) GTEST_SKIP() << *why;
    return RunInChild({}, {}, milliseconds(280000));
  }
  orvex_test::EnterNamespaces();
  const orvex_test::PrivateDir dir;
  const orvex_test::TestCerts certs = orvex_test::MakeCerts(dir.path(), "localhost");
  orvex_test::TrustOnly(certs.ca, dir.path());
  Reply kept = Answer(Body());
  kept.keepalive = true;
  Server server(kept, orvex_test::TlsFiles{certs.cert, certs.key});
  const std::string host = "localhost:" + std::to_string(server.port());
  const std::string url = "https://" + host + "/t";
  const auto make = [&url] {
    orvex::Curl client;
    client.timeout(kSafetyMs);
    SetEverything(client);
    client.reuse(true).get(url);
    EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
    return client;
  };
  const auto start = Clock::now();
  const Figures f = SweepGet(make, server, {url, Request(host, true), Body(), true});
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  std::cout << "torture: HTTPS get on a kept connection, 3 header lines and a user agent, " << Tls() << ": "
            << f.points << " allocation points, " << f.runs << " runs in " << took
            << " ms: " << f.codes_text() << '\n';
}

}  // namespace
