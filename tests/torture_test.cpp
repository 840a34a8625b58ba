// Allocation torture: each case here is one operation (a get, a batch,
// a setter, a copy) run as the mode ORVEX_TORTURE asks (tests/shim/torture.hpp):
// once with nothing failing in an ordinary run, and with each chosen
// allocation failing in turn in a torture run, which CMake registers under
// valgrind or LeakSanitizer. After every point
// - nothing has crashed, and nothing has leaked (a leak check after each);
// - a get that reports CURLE_OK lost nothing: its body is byte-exact, its
//   response fields are all there, and the server saw the request with every
//   header line and the user agent;
// - a failed get returned at most a prefix of the body;
// - a setter or copy that threw std::bad_alloc left its object as it was,
//   and one that returned left it as asked (or, for header, without lines);
// - the same object's next get, with nothing failing, succeeds byte-exact.
// What a get does when nothing fails is the other suites' business. The
// figures go to stdout on lines starting "torture:".

#include <orvex/batch.hpp>
#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "shim/faults.hpp"
#include "shim/torture.hpp"
#include "testworld/certs.hpp"
#include "testworld/files.hpp"
#include "testworld/namespace.hpp"
#include "testworld/server.hpp"
#include "trust.hpp"

#ifdef ORVEX_LSAN
#include <sanitizer/lsan_interface.h>
#endif
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define ORVEX_HAVE_VALGRIND_H 1
#endif

namespace {

namespace faults = orvex_test::faults;
namespace torture = orvex_test::torture;
using orvex_test::AllBytes;
using orvex_test::Answer;
using orvex_test::kValgrindSafetyMs;
using orvex_test::Reply;
using orvex_test::Requests;
using orvex_test::Server;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// This libcurl's TLS library and its version.
std::string Tls() {
  const char* const ssl = curl_version_info(CURLVERSION_NOW)->ssl_version;
  return ssl != nullptr ? ssl : "no TLS";
}

// With a field whose value is too long for a string's own buffer, so that
// storing the fields allocates more than the list.
Reply Fielded(std::string body) {
  Reply r = Answer(std::move(body));
  r.headers = "X-Torture: every field of the head must arrive\r\n";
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

std::string ThisTest() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// ---------------------------------------------------------------------------
// The mode

// One run of a case with allocation `n` failing (0: none), checking every
// invariant; returns how many allocations the operation made. Every object
// it makes is gone before it returns.
using Round = std::function<std::size_t(std::size_t n)>;

struct Outcome {
  std::size_t points = 0;             // allocations of the operation with none failing
  std::size_t runs = 0;               // rounds with one failing
  std::size_t swept = 0;              // for "all": the point after which nothing failed
  std::optional<std::string> choice;  // the points chosen; none: an ordinary run
  Clock::time_point start = Clock::now();
};

// Runs `round` twice with nothing failing (the first takes libcurl's
// one-time set-up, the second counts the points), then once per point that
// ORVEX_TORTURE picks (`own` when it says "case"), with a leak check after
// each; stops at the first failed check or leak, naming the point and how
// to rerun it alone.
void Torture(const Round& round, const torture::Points& own, Outcome& out) {
  round(0);
  out.points = round(0);
  out.choice = torture::Choice(own);
  const auto& choice = out.choice;
  if (!choice || ::testing::Test::HasFailure()) return;
  if (!LeakChecked()) {
    GTEST_SKIP()
        << "ORVEX_TORTURE=" << *choice
        << " needs a leak checker: run it under valgrind or LeakSanitizer, as CTest's torture. tests do";
  }
  std::string why;
  const auto plan = torture::Parse(*choice, out.points, why);
  if (!plan) {
    ADD_FAILURE() << "ORVEX_TORTURE=" << *choice << ": " << why;
    return;
  }
  const LeakWatch leaks;
  const std::size_t most = plan->all ? out.points + 50 : plan->points.size();
  for (std::size_t i = 0; i < most; ++i) {
    const std::size_t n = plan->all ? i + 1 : plan->points[i];
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(out.points) +
                 " failing; alone: ORVEX_TORTURE=" + std::to_string(n) + " --gtest_filter=" + ThisTest());
    const std::size_t made = round(n);
    ++out.runs;
    if (leaks.grew()) ADD_FAILURE() << "a leak (the leak checker's report above says where)";
    if (::testing::Test::HasFailure()) return;
    if (plan->all && made < n) {
      out.swept = n - 1;
      return;
    }
  }
  if (plan->all) ADD_FAILURE() << "the sweep did not end: the operation keeps making more allocations";
}

std::string Said(const Outcome& o) {
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - o.start).count();
  std::string text = std::to_string(o.points) + " allocation points";
  if (o.swept != 0 && o.swept != o.points) text += " (swept to " + std::to_string(o.swept) + ")";
  return text + ", " + std::to_string(o.runs) + " runs with one failing (" +
         (o.choice ? *o.choice : std::string("an ordinary run")) + ") in " + std::to_string(took) + " ms";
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

struct Figures {
  std::size_t points = 0;  // allocations of a get with none failing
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
  const auto fields = client.lastheaders();
  if (n == 0) {
    EXPECT_EQ(code, CURLE_OK) << "the get fails with nothing failing: " << curl_easy_strerror(code);
  }
  Figures none;
  Figures& counted = n == 0 ? none : figures;  // the ordinary runs are no points
  counted.threads += faults::threads_started();

  const std::string second = client.get(want.url);
  EXPECT_EQ(client.lastresult(), CURLE_OK)
      << "the get after the failure: " << curl_easy_strerror(client.lastresult());
  EXPECT_TRUE(second == want.body) << "the get after the failure returned " << second.size() << " bytes";
  // The fields of a get with nothing failing are the reference.
  EXPECT_EQ(client.lastheader("X-Torture"), "every field of the head must arrive");
  if (code == CURLE_OK) {
    EXPECT_EQ(fields, client.lastheaders()) << "CURLE_OK with response fields lost or changed";
  }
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
    ++counted.threw;
    EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
    EXPECT_EQ(request, want.request);
  } else {
    ++counted.codes[code];
    if (code == CURLE_OK) {
      EXPECT_TRUE(got == want.body) << "CURLE_OK with " << got.size() << " bytes of " << want.body.size()
                                    << ", or other bytes";
      EXPECT_EQ(request, want.request) << "CURLE_OK, but the server saw another request";
      EXPECT_EQ(status, 200);
    } else {
      // The URL and the settings are good: a code that blames them hides
      // that memory ran out.
      // Nor may a body that fits any cap be said to have gone past it.
      for (const CURLcode blame : {CURLE_URL_MALFORMAT, CURLE_UNSUPPORTED_PROTOCOL,
                                   CURLE_BAD_FUNCTION_ARGUMENT, CURLE_FILESIZE_EXCEEDED}) {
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
// The gets

// What a get's object has been through before the get under test.
enum class Before {
  kNothing,
  // reuse(true), a cap above the body and a get made already, so that the
  // get under test finds its connection gone.
  kAGetWithACap,
  // reuse(true) and a get made already, whose connection is kept open for
  // the get under test: its TLS session and the DNS cache are the object's
  // too, and the get must still start from a fresh handle's settings.
  kAGetOverAKeptConnection,
  // reuse(true) alone, so that its TLS sessions go into its share.
  kReuseOn,
};

// How a case's HTTPS server is trusted, in namespaces of this process's own;
// none: plain HTTP.
enum class Https {
  kNone,
  // The throwaway CA besides the system's, laid over the system's bundle:
  // the OpenSSL flavour only, as GnuTLS can crash inside libtasn1 when an
  // allocation fails while it loads the CA certificates.
  kWithTheSystemsCas,
  // The throwaway CA alone, so that each set-up is quick, and made before
  // anything fails: both flavours.
  kWithItsCaAlone,
};

struct GetCase {
  const char* name;
  Https https;
  bool everything;
  Before before;
  // A cap of exactly the body's size on a new object, whose body must grow.
  bool capped;
  // Point N is the N-th copy of the CA file's or directory's name
  // (faults::watch_copies), not the N-th allocation.
  bool by_copy;
  torture::Points points;
  // Redirects followed (none come), a connect limit and a stall limit: the
  // get runs on a multi handle of its own.
  bool limits = false;
};

void PrintTo(const GetCase& c, std::ostream* out) {
  *out << c.name;
}

// Watches the copies of the CA file's and directory's names while it lives.
class CopiesOfTheCaNames {
 public:
  CopiesOfTheCaNames() { faults::watch_copies("/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"); }
  ~CopiesOfTheCaNames() { faults::watch_copies(nullptr); }
  CopiesOfTheCaNames(const CopiesOfTheCaNames&) = delete;
  CopiesOfTheCaNames& operator=(const CopiesOfTheCaNames&) = delete;
};

class TortureGet : public ::testing::TestWithParam<GetCase> {};

TEST_P(TortureGet, KeepsTheInvariants) {
  const GetCase& c = GetParam();
  const bool https = c.https != Https::kNone;
  std::optional<orvex_test::TrustingNamespace> world;
  if (https) {
    if (c.https == Https::kWithTheSystemsCas && Tls().rfind("OpenSSL", 0) != 0) {
      GTEST_SKIP()
          << "this libcurl is " << Tls()
          << ": the HTTPS cases with the system's CAs are the OpenSSL flavour's (GnuTLS can crash inside "
             "libtasn1 when an allocation fails while it loads the CA certificates)";
    }
    if (const auto why = orvex_test::NamespacesUnavailable()) GTEST_SKIP() << *why;
    // The client has no CA option: the throwaway CA is laid over the
    // system's bundle. Made before any point is counted.
    world.emplace(c.https == Https::kWithTheSystemsCas ? orvex_test::TrustingNamespace::Trust::kAlso
                                                       : orvex_test::TrustingNamespace::Trust::kOnly);
  }
  Reply reply = Fielded(Body());
  reply.keepalive = c.before == Before::kAGetOverAKeptConnection;
  Server server(reply, world ? std::optional<orvex_test::TlsFiles>(world->tls()) : std::nullopt);
  // "localhost" is resolved by libcurl itself, on this thread.
  const std::string host = (https ? "localhost:" : "127.0.0.1:") + std::to_string(server.port());
  const Want want{(https ? "https://" : "http://") + host + "/t", Request(host, c.everything), Body(),
                  c.before == Before::kAGetOverAKeptConnection, c.by_copy};
  // A failed allocation can leave OpenSSL waiting for a record that never
  // comes, until the limit: outside valgrind a get takes ~0.2 s, and 5 s is
  // plenty.
  const std::int64_t limit = https && !UnderValgrind() ? 5000 : kValgrindSafetyMs;
  const auto make = [&] {
    orvex::Curl client;
    client.timeout(limit);
    if (c.everything) SetEverything(client);
    switch (c.before) {
      case Before::kNothing:
        break;
      case Before::kAGetWithACap:
        client.reuse(true).maxbody(Body().size() + 1);
        client.get(want.url);
        break;
      case Before::kAGetOverAKeptConnection:
        client.reuse(true).get(want.url);
        EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
        break;
      case Before::kReuseOn:
        client.reuse(true);
        break;
    }
    if (c.capped) client.maxbody(Body().size());
    if (c.limits) client.follow(3).connecttimeout(limit).stalltimeout(limit);
    return client;
  };
  std::optional<CopiesOfTheCaNames> watched;
  if (c.by_copy) watched.emplace();
  Figures figures;
  Outcome outcome;
  Torture(
      [&](std::size_t n) {
        orvex::Curl client = make();
        const std::size_t made = GetFailingAt(n, client, server, want, figures);
        return c.by_copy ? faults::copies() : made;
      },
      c.points, outcome);
  std::cout << "torture: a get, " << c.name << ", " << Tls() << ": " << Said(outcome)
            << (c.by_copy ? " (points: copies of the CA file's or directory's name)" : "") << ": "
            << figures.codes_text() << '\n';
  if (c.by_copy) {
    EXPECT_GT(outcome.points, 0U) << "no copy of the CA file's or directory's name was seen";
  }
}

// The OpenSSL flavour's HTTPS get with the system's CAs reads the CA bundle
// in ~238,000 points, the same code for each certificate: seeded samples
// over what comes before it, over the bundle, and over what follows (the
// handshake, the request, the body), and the last points, where the body
// and the session ticket are, all of them when the leak checker is quick.
constexpr torture::Points kOverTheBundle = {
    "sample:6:1:1:400,sample:6:2:401:-2501,sample:8:3:-2500:-81,sample:2:4:-80:-1",
    "sample:10:1:1:400,sample:10:2:401:-2501,sample:20:3:-2500:-81,-80:-1"};

// The last row fails each copy libcurl makes of the CA file's or
// directory's name in turn while a new object with reuse on gets over
// HTTPS, so that the TLS sessions go into its share: libcurl 7.88, when the
// copy of its settings into a session's slot fails, leaves in that slot a
// name it has freed, and its next store there frees it again. That comes
// within the same read on the OpenSSL flavour (the test server sends two
// session tickets), with the next connection on GnuTLS (the server here
// closes each one, so the get after the failure makes it). The allocations
// inside GnuTLS's export of the session, just before, are left out: when
// one fails, libcurl caches the buffer it never filled, and resuming from
// it reads uninitialised bytes (valgrind sees it; GnuTLS refuses the
// session).
INSTANTIATE_TEST_SUITE_P(
    Cases, TortureGet,
    ::testing::Values(GetCase{"NewObject", Https::kNone, false, Before::kNothing, false, false, {}},
                      GetCase{
                          "HeaderLinesAndAnAgent", Https::kNone, true, Before::kNothing, false, false, {}},
                      GetCase{"HeaderLinesAnAgentAKeptHandleAndACap",
                              Https::kNone,
                              true,
                              Before::kAGetWithACap,
                              false,
                              false,
                              {}},
                      GetCase{"NewObjectWithACap", Https::kNone, false, Before::kNothing, true, false, {}},
                      GetCase{"FollowingWithConnectAndStallLimits",
                              Https::kNone,
                              true,
                              Before::kNothing,
                              false,
                              false,
                              {},
                              true},
                      GetCase{"OverHttpsWithHeaderLinesAndAnAgent", Https::kWithTheSystemsCas, true,
                              Before::kNothing, false, false, kOverTheBundle},
                      GetCase{"OverAKeptHttpsConnection",
                              Https::kWithItsCaAlone,
                              true,
                              Before::kAGetOverAKeptConnection,
                              false,
                              false,
                              {}},
                      GetCase{"EachCopyOfTheCaNameWhileStoringTlsSessions",
                              Https::kWithItsCaAlone,
                              true,
                              Before::kReuseOn,
                              false,
                              true,
                              {}}),
    [](const ::testing::TestParamInfo<GetCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A batch: two adds and their perform, one client with a sink

TEST(TortureBatch, TwoAddsAndAPerformWithASink) {
  Server server(Answer(Body()));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::vector<std::string> urls = {server.url("/a"), server.url("/b")};
  const std::vector<std::string> requests = {
      "GET /a HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n",
      "GET /b HTTP/1.1\r\nHost: " + host +
          "\r\nUser-Agent: orvex-torture/1.0 (every allocation fails once)\r\nAccept: text/plain\r\nX-Id: "
          "7\r\nX-Trace: torture-0001\r\n\r\n"};
  Figures figures;
  std::size_t sink_threw = 0;
  // One round: both gets through a batch made beforehand, with allocation
  // `n` failing (0: none); the second client's body goes to a sink. Checks
  // each outcome against what the server saw, and returns the round's
  // allocations.
  const auto round = [&](std::size_t n) {
    std::vector<orvex::Curl> clients(2);
    for (auto& c : clients) c.timeout(kValgrindSafetyMs);
    SetEverything(clients[1]);
    std::string sunk;
    clients[1].sink([&sunk](std::string_view piece) {
      sunk.append(piece);
      return true;
    });
    std::optional<orvex::Batch> batch(std::in_place);
    const std::size_t before = server.accepted();
    bool threw = false;
    faults::arm(n);
    batch->add(clients[0], urls[0]).add(clients[1], urls[1]);
    try {
      batch->perform();
    } catch (const std::bad_alloc&) {
      threw = true;  // the sink's own, passed on
    }
    const std::size_t made = faults::disarm();
    batch.reset();  // its kept connections end, so that the records are whole
    EXPECT_TRUE(server.wait_ended(server.accepted())) << "a connection did not end";
    std::vector<std::string> records;
    for (std::size_t i = before; i < server.accepted(); ++i) records.push_back(server.take(i));
    const std::vector<const std::string*> bodies = {&clients[0].lastbody(), &sunk};
    for (std::size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE(i == 0 ? "the plain get" : "the get with a sink");
      const CURLcode code = clients[i].lastresult();
      if (n > 0) ++figures.codes[code];
      const std::string& got = *bodies[i];
      const bool sent = std::find(records.begin(), records.end(), requests[i]) != records.end();
      if (code == CURLE_OK) {
        EXPECT_TRUE(got == Body()) << "CURLE_OK with " << got.size() << " bytes, or other bytes";
        EXPECT_TRUE(sent) << "CURLE_OK, but the server saw no such request";
        EXPECT_EQ(clients[i].laststatus(), 200);
        EXPECT_EQ(clients[i].lastheader("content-length"), std::to_string(Body().size()));
      } else {
        for (const CURLcode blame :
             {CURLE_URL_MALFORMAT, CURLE_UNSUPPORTED_PROTOCOL, CURLE_BAD_FUNCTION_ARGUMENT}) {
          EXPECT_NE(code, blame) << curl_easy_strerror(code);
        }
        EXPECT_LE(got.size(), Body().size());
        EXPECT_TRUE(Body().compare(0, got.size(), got) == 0) << "a failed get handed over bytes never sent";
      }
    }
    if (threw) {
      if (n > 0) ++sink_threw;
      EXPECT_EQ(clients[1].lastresult(), CURLE_WRITE_ERROR)
          << "perform threw, yet the sink's get did not fail";
    }
    return made;
  };
  Outcome outcome;
  Torture(round, {}, outcome);
  std::cout << "torture: a batch of two HTTP gets (one into a sink), " << Tls() << ": " << Said(outcome)
            << ": " << figures.codes_text() << "; the sink's std::bad_alloc passed on by perform "
            << sink_threw << "x\n";
}

// A streaming perform: each done adds the next get of the same client, three
// in all. What each done saw is kept in memory set aside beforehand and
// checked once nothing fails.
TEST(TortureBatch, AStreamingPerformWhoseDoneAddsTheNextGet) {
  Server server(Answer(Body()));
  const std::vector<std::string> urls = {server.url("/0"), server.url("/1"), server.url("/2")};
  struct Seen {
    CURLcode code = CURLE_OK;
    bool whole = false;   // the body, every byte
    bool prefix = false;  // the body's first bytes, or none
  };
  Figures figures;
  const auto round = [&](std::size_t n) {
    orvex::Curl client;
    client.timeout(kValgrindSafetyMs);
    std::optional<orvex::Batch> batch(std::in_place);
    std::vector<Seen> seen;
    seen.reserve(urls.size() + 1);
    const std::size_t before = server.accepted();
    bool threw = false;
    // Made before anything fails: its own allocation is the caller's.
    const std::string body = Body();
    const std::function<void(orvex::Curl&)> done = [&](orvex::Curl& c) {
      const std::string& got = c.lastbody();
      if (seen.size() < seen.capacity()) {
        seen.push_back({c.lastresult(), got == body, body.compare(0, got.size(), got) == 0});
      }
      if (seen.size() < urls.size()) batch->add(c, urls[seen.size()]);
    };
    faults::arm(n);
    batch->add(client, urls[0]);
    try {
      batch->perform(done);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const std::size_t made = faults::disarm();
    batch.reset();
    EXPECT_TRUE(server.wait_ended(server.accepted())) << "a connection did not end";
    EXPECT_FALSE(threw) << "perform threw, yet nothing of the caller's did";
    EXPECT_LE(seen.size(), urls.size());
    std::size_t whole = 0;
    for (const Seen& each : seen) {
      if (n > 0) ++figures.codes[each.code];
      if (each.code == CURLE_OK) {
        EXPECT_TRUE(each.whole) << "CURLE_OK without the whole body";
        ++whole;
      } else {
        EXPECT_NE(each.code, CURLE_BAD_FUNCTION_ARGUMENT) << "a get refused as misuse";
        EXPECT_TRUE(each.prefix) << "a failed get handed over bytes never sent";
      }
    }
    EXPECT_GE(server.accepted() - before, whole) << "more gets came back whole than were sent";
    if (n == 0) {
      EXPECT_EQ(whole, urls.size());
    }
    return made;
  };
  Outcome outcome;
  Torture(round, {}, outcome);
  std::cout << "torture: a streaming perform of three HTTP gets, each added by the last one's done, " << Tls()
            << ": " << Said(outcome) << ": " << figures.codes_text() << '\n';
}

// A batch get that follows a redirect: its hop is a new transfer of the
// batch's, to a URL made from the Location, on the connection kept from the
// first answer.
TEST(TortureBatch, AGetThatFollowsARedirect) {
  Reply moved = Fielded("moved");
  moved.status = 302;
  moved.headers += "Location: /b\r\n";
  moved.keepalive = true;
  moved.next.push_back(Fielded(Body()));
  Server server(moved);
  const std::string from = server.url("/a");
  const std::string to = server.url("/b");
  Figures figures;
  const auto round = [&](std::size_t n) {
    orvex::Curl c;
    c.timeout(kValgrindSafetyMs).follow(2);
    SetEverything(c);
    std::optional<orvex::Batch> batch(std::in_place);
    faults::arm(n);
    batch->add(c, from).perform();
    const std::size_t made = faults::disarm();
    batch.reset();
    EXPECT_TRUE(server.wait_ended(server.accepted())) << "a connection did not end";
    const CURLcode code = c.lastresult();
    if (n > 0) ++figures.codes[code];
    const std::string& got = c.lastbody();
    if (code == CURLE_OK) {
      EXPECT_TRUE(got == Body()) << "CURLE_OK with " << got.size() << " bytes, or other bytes";
      EXPECT_EQ(c.laststatus(), 200);
      EXPECT_EQ(c.lasturl(), to);
    } else {
      for (const CURLcode blame :
           {CURLE_URL_MALFORMAT, CURLE_UNSUPPORTED_PROTOCOL, CURLE_BAD_FUNCTION_ARGUMENT}) {
        EXPECT_NE(code, blame) << curl_easy_strerror(code) << ": " << c.lasterror();
      }
      // What came of the hop it ended in: the redirect's or the answer's.
      const std::string moved_body = "moved";
      EXPECT_TRUE(moved_body.compare(0, got.size(), got) == 0 || Body().compare(0, got.size(), got) == 0)
          << "a failed get handed over bytes never sent";
    }
    return made;
  };
  Outcome outcome;
  Torture(round, {}, outcome);
  std::cout << "torture: a batch get that follows a redirect, " << Tls() << ": " << Said(outcome) << ": "
            << figures.codes_text() << '\n';
}

// An HTTPS batch's get on the connection kept from a first perform, whose
// server sends a TLS 1.3 session ticket after each answer: the perform
// under test finds the ticket waiting (the stale check looks into it) and
// stores TLS sessions in the batch's share, on the OpenSSL flavour through
// the guard in front of libcurl's cache.
TEST(TortureBatch, AnHttpsGetOnAKeptConnectionWithATicketWaiting) {
  if (const auto why = orvex_test::NamespacesUnavailable()) GTEST_SKIP() << *why;
  const orvex_test::TrustingNamespace world(orvex_test::TrustingNamespace::Trust::kOnly);
  Reply reply = Fielded(Body());
  reply.keepalive = true;
  reply.tls_after = Reply::TlsAfter::kTicket;
  Server server(reply, world.tls());
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/t";
  // As for the gets over HTTPS: a failed allocation can leave OpenSSL
  // waiting for a record that never comes, until the limit.
  const std::int64_t limit = UnderValgrind() ? kValgrindSafetyMs : 5000;
  Figures figures;
  const auto round = [&](std::size_t n) {
    orvex::Curl c;
    c.timeout(limit);
    std::optional<orvex::Batch> batch(std::in_place);
    batch->add(c, url).perform();
    EXPECT_EQ(c.lastresult(), CURLE_OK) << c.lasterror();
    std::this_thread::sleep_for(milliseconds(50));  // the ticket comes
    const std::size_t opened = server.accepted();
    faults::arm(n);
    batch->add(c, url).perform();
    const std::size_t made = faults::disarm();
    if (n == 0) {
      EXPECT_EQ(server.accepted(), opened) << "the second perform opened a connection";
    }
    batch.reset();
    const CURLcode code = c.lastresult();
    if (n > 0) ++figures.codes[code];
    if (code == CURLE_OK) {
      EXPECT_TRUE(c.lastbody() == Body())
          << "CURLE_OK with " << c.lastbody().size() << " bytes, or other bytes";
      EXPECT_EQ(c.laststatus(), 200);
    } else {
      for (const CURLcode blame :
           {CURLE_URL_MALFORMAT, CURLE_UNSUPPORTED_PROTOCOL, CURLE_BAD_FUNCTION_ARGUMENT}) {
        EXPECT_NE(code, blame) << curl_easy_strerror(code);
      }
      EXPECT_TRUE(Body().compare(0, c.lastbody().size(), c.lastbody()) == 0)
          << "a failed get handed over bytes never sent";
    }
    return made;
  };
  Outcome outcome;
  Torture(round, {}, outcome);
  std::cout << "torture: a batch's HTTPS get on its kept connection with a ticket waiting, " << Tls() << ": "
            << Said(outcome) << ": " << figures.codes_text() << '\n';
}

// ---------------------------------------------------------------------------
// The setters and the copies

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

class TortureSetter : public ::testing::TestWithParam<const char*> {};

TEST_P(TortureSetter, KeepsTheInvariants) {
  Server server(Fielded(Body()));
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
  const std::map<std::string, std::string> map = {{"B", "2"}, {"A", "1"}, {"x y", "refused"}};

  // Two lines and an earlier user agent; and everything set, after a get, so
  // that a copy has a body to copy too.
  const auto earlier = [] {
    orvex::Curl client;
    client.timeout(kValgrindSafetyMs);
    client.header("Accept", "text/plain").header("X-Id", "7");
    client.useragent("orvex-torture/0.9 (the agent before)");
    return client;
  };
  const auto full = [&] {
    orvex::Curl client;
    client.timeout(kValgrindSafetyMs);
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
         // Out of memory throws, whichever allocation failed, and keeps the
         // lines there were.
         EXPECT_EQ(threw, n != 0 && made >= n) << "an allocation failed, yet header() did not say so";
         if (threw) {
           EXPECT_EQ(Sent(client, server), before_request) << "a header that threw changed the object";
         } else {
           EXPECT_EQ(Sent(client, server), head + old_agent + two_lines + name + ": " + value + "\r\n\r\n");
         }
         return made;
       }},
      {"header map",
       [&](std::size_t n) {
         orvex::Curl client = earlier();
         const auto [threw, made] = Failing(n, [&] { client.header(map); });
         EXPECT_EQ(threw, n != 0 && made >= n) << "an allocation failed, yet header() did not say so";
         if (threw) {
           EXPECT_EQ(Sent(client, server), before_request) << "a map that threw added some of its lines";
         } else {
           EXPECT_EQ(Sent(client, server), head + old_agent + two_lines + "A: 1\r\nB: 2\r\n\r\n");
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
  const auto c = std::find_if(cases.begin(), cases.end(),
                              [](const Case& each) { return std::string(each.name) == GetParam(); });
  ASSERT_NE(c, cases.end());
  Outcome outcome;
  Torture(c->round, {}, outcome);
  std::cout << "torture: " << c->name << ": " << Said(outcome) << '\n';
}

INSTANTIATE_TEST_SUITE_P(Cases, TortureSetter,
                         ::testing::Values("header", "header map", "useragent", "copy construction",
                                           "copy assignment"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           bool up = true;
                           for (const char* p = info.param; *p != '\0'; ++p) {
                             if (*p == ' ') {
                               up = true;
                             } else {
                               name +=
                                   up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
                               up = false;
                             }
                           }
                           return name;
                         });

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

// ---------------------------------------------------------------------------
// The CA check of a process's first get (client/trust.hpp)

// GnuTLS's answers with the count paused: GnuTLS can crash inside libtasn1
// when one of its own allocations fails, and that is no point of ours.
class Unfailed : public orvex::trust::TlsLibrary {
 public:
  Unfailed(const orvex::trust::TlsLibrary& tls, std::size_t fail_at) : tls_(tls), fail_at_(fail_at) {}
  std::optional<std::string> name(std::string_view dn) const override {
    pause();
    auto text = tls_.name(dn);
    resume();
    return text;
  }
  // The allocations of ours made since it began.
  std::size_t made() const { return made_ + faults::disarm(); }

 private:
  void pause() const { made_ += faults::disarm(); }
  void resume() const { faults::arm(fail_at_ > made_ ? fail_at_ - made_ : 0); }
  const orvex::trust::TlsLibrary& tls_;
  std::size_t fail_at_;
  mutable std::size_t made_ = 0;
};

// The reading and the decision, over a directory where the bundle stands in
// and one where it must not (a CA copied in by hand): with an allocation
// failing, either std::bad_alloc comes out (the caller keeps libcurl's
// defaults) or the answer is one the directory allows, never the bundle
// where it must not stand in.
class TortureCaCheck : public ::testing::TestWithParam<bool> {};

TEST_P(TortureCaCheck, KeepsTheDefaultsWhenInDoubt) {
  if (Tls().rfind("GnuTLS", 0) != 0) GTEST_SKIP() << "this libcurl is " << Tls() << ": the check is GnuTLS's";
  if (orvex::trust::GnuTls() == nullptr) GTEST_SKIP() << "no GnuTLS 3.7 here: the check asks it";
  const bool stands_in = GetParam();
  const orvex::trust::TlsLibrary& tls = *orvex::trust::GnuTls();
  const orvex_test::TempDir root;
  std::vector<std::string> pems;
  for (const char* name : {"A", "B", "C"}) {
    orvex_test::TestCa(std::string("orvex torture CA ") + name).write_cert(root.file(name));
    pems.push_back(orvex_test::ReadFile(root.file(name)));
  }
  // As update-ca-certificates lays them out (A and B), and C copied in by hand.
  const std::string dir = root.file("certs");
  std::filesystem::create_directory(dir);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string name = std::string(1, static_cast<char>('A' + i));
    std::filesystem::create_symlink(root.file(name), dir + "/" + name + ".pem");
    std::filesystem::create_symlink(name + ".pem", dir + "/0000000" + name + ".0");
  }
  orvex_test::WriteFile(dir + "/ca-certificates.crt", pems[0] + pems[1]);
  if (!stands_in) orvex_test::WriteFile(dir + "/by-hand.pem", pems[2]);

  const auto round = [&](std::size_t n) {
    const Unfailed unfailed(tls, n);
    bool answer = false;
    faults::arm(n);
    try {
      answer = orvex::trust::BundleStandsIn(orvex::trust::Read(dir), unfailed);
    } catch (const std::bad_alloc&) {
      answer = false;
    }
    const std::size_t made = unfailed.made();
    if (n == 0) {
      EXPECT_EQ(answer, stands_in);
    } else if (!stands_in) {
      // A failed allocation in C (opendir's, say) leaves the directory unread: the defaults.
      EXPECT_FALSE(answer);
    }
    return made;
  };
  Outcome outcome;
  Torture(round, {}, outcome);
  std::cout << "torture: the CA check, " << (stands_in ? "the bundle standing in" : "a CA added by hand")
            << ", " << Tls() << ": " << Said(outcome) << '\n';
}

INSTANTIATE_TEST_SUITE_P(Cases, TortureCaCheck, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "BundleStandsIn" : "CaAddedByHand");
                         });

// ---------------------------------------------------------------------------
// Single failed allocations at chosen places

// Every allocation of a get with a cap of 16 bytes fails in turn, over a
// body sent 10 bytes at a time with no length: the first piece fits the
// string's own buffer, the second crosses the cap and must grow it. When
// that growth fails, the get ran out of memory (CURLE_WRITE_ERROR); it is
// over the cap only with the cap's bytes all there.
TEST(FailedAllocation, TheBodyCannotGrowForThePieceCrossingTheCap) {
  Reply endless;
  endless.body = "0123456789";
  endless.action = Reply::Action::kEndless;
  endless.gap = milliseconds(20);  // a piece a read
  Server server(endless);
  constexpr std::size_t kCap = 16;
  const std::string capped = orvex_test::Repeat(endless.body, 2).substr(0, kCap);
  std::size_t grown_failed = 0;  // points where the second piece found no memory
  std::size_t points = 0;
  {
    orvex::Curl warm;  // the process's one-time set-up, before any point
    warm.timeout(kValgrindSafetyMs);
    warm.maxbody(kCap).get(server.url());
  }
  for (std::size_t n = 0; n < 1000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
    orvex::Curl client;
    client.timeout(kValgrindSafetyMs);
    client.maxbody(kCap);
    faults::arm(n);
    std::string got;
    try {
      got = client.get(server.url());
    } catch (const std::bad_alloc&) {
      got = client.lastbody();  // only the copy get returns may throw
    }
    const std::size_t made = faults::disarm();
    const CURLcode code = client.lastresult();
    if (code == CURLE_FILESIZE_EXCEEDED) {
      EXPECT_TRUE(client.lastbody() == capped)
          << "over the cap with " << client.lastbody().size() << " bytes";
    } else {
      EXPECT_NE(n, 0U) << curl_easy_strerror(code);
      EXPECT_TRUE(capped.compare(0, client.lastbody().size(), client.lastbody()) == 0);
    }
    if (code == CURLE_WRITE_ERROR && client.lastbody() == endless.body) ++grown_failed;
    if (n == 0) points = made;
    if (n > 0 && made < n) break;
  }
  EXPECT_GT(points, 0U);
  EXPECT_EQ(grown_failed, 1U) << "no point failed the growth for the piece crossing the cap";
}

// A batch whose notes on its kept connections cannot grow for want of
// memory knows fewer connections than it keeps; one it does not know is
// never taken for clean: every connection here holds a second response
// nobody asked for, and none may answer the next perform's gets.
TEST(FailedAllocation, ABatchNeverTakesAConnectionItHasNoNoteOnForClean) {
  constexpr std::size_t kGets = 10;  // more than the notes know before they grow
  Reply first = orvex_test::KeptOpen("first");
  first.unasked = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Stale: 1\r\n\r\nSTALE";
  first.unasked_after = milliseconds(100);
  first.next.push_back(orvex_test::KeptOpen("stale connection asked again"));
  Server server(Server::Script(
      [&](std::size_t connection) { return connection < kGets ? first : orvex_test::KeptOpen("second"); }));
  std::vector<orvex::Curl> clients(kGets);
  for (auto& client : clients) client.timeout(kValgrindSafetyMs);
  orvex::Batch batch;
  for (auto& client : clients) batch.add(client, server.url("/one"));
  // The perform's first allocation makes room for the notes.
  faults::arm(1);
  batch.perform();
  EXPECT_GE(faults::disarm(), 1U) << "nothing failed";
  for (const auto& client : clients) {
    EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
    EXPECT_EQ(client.lastbody(), "first");
  }
  const auto sent = [&server] {
    const auto timings = server.timings();
    return timings.size() >= kGets &&
           std::all_of(timings.begin(), timings.begin() + kGets, [](const orvex_test::Timing& t) {
             return t.unasked != orvex_test::Timing::Clock::time_point{};
           });
  };
  for (int i = 0; i < 300 && !sent(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(sent());
  std::this_thread::sleep_for(milliseconds(20));
  for (auto& client : clients) batch.add(client, server.url("/two"));
  batch.perform();
  for (const auto& client : clients) {
    EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
    EXPECT_EQ(client.lastbody(), "second");
  }
}

}  // namespace
