// orvex::Curl against the scripted loopback server: what goes on the wire and
// what comes back.

#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "testworld/server.hpp"

namespace {

using orvex_test::AllBytes;
using orvex_test::Answer;
using orvex_test::KeptOpen;
using orvex_test::kSafetyMs;
using orvex_test::Raw;
using orvex_test::Reply;
using orvex_test::Server;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(CurlGet, NewObjectSendsOnlyTheBareRequest) {
  Server server(Answer("hello"));
  orvex::Curl client;
  EXPECT_EQ(client.lastresult(), CURLE_OK);
  EXPECT_EQ(client.get(server.url("/api/users/2")), "hello");
  EXPECT_EQ(client.lastresult(), CURLE_OK);
  ASSERT_TRUE(server.wait_ended(1));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  // No User-Agent, no extra header: only what libcurl itself must send.
  EXPECT_EQ(requests[0], "GET /api/users/2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nAccept: */*\r\n\r\n");
}

TEST(CurlGet, WorksOverIpv6Loopback) {
  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>(Answer("six"), std::nullopt, "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  orvex::Curl client;
  client.timeout(kSafetyMs);
  EXPECT_EQ(client.get(server->url("/")), "six");
  EXPECT_EQ(client.lastresult(), CURLE_OK);
}

TEST(CurlGet, BodyComesBackByteExact) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t piece;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"every byte value, NUL included", AllBytes(4), 0},
      {"in 7-byte pieces", AllBytes(3), 7},
      {"1 MiB at once", AllBytes(4096), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Answer(c.body);
    reply.piece = c.piece;
    Server server(reply);
    orvex::Curl client;
    client.timeout(kSafetyMs);
    const std::string got = client.get(server.url());
    EXPECT_EQ(client.lastresult(), CURLE_OK);
    EXPECT_EQ(got.size(), c.body.size());
    EXPECT_TRUE(got == c.body);
  }
}

TEST(CurlGet, HttpErrorStatusIsReturnedWithItsBody) {
  for (const int status : {404, 500}) {
    SCOPED_TRACE(status);
    const std::string body = "error page " + std::to_string(status);
    Server server(Answer(body, status));
    orvex::Curl client;
    client.timeout(kSafetyMs);
    EXPECT_EQ(client.get(server.url()), body);
    EXPECT_EQ(client.lastresult(), CURLE_OK);
  }
}

// No Accept-Encoding is ever sent, so nothing is decoded: a compressed body
// a server sends unasked comes back as the bytes sent, with the header that
// says what they are.
TEST(CurlGet, ACompressedBodySentUnaskedComesBackAsSent) {
  // {"data":{"id":2}} through gzip -9 -n: a valid stream, which libcurl
  // would inflate if it had asked for it.
  const unsigned char bytes[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab, 0x56, 0x4a,
                                 0x49, 0x2c, 0x49, 0x54, 0xb2, 0xaa, 0x56, 0xca, 0x4c, 0x51, 0xb2, 0x32, 0xaa,
                                 0xad, 0x05, 0x00, 0xbb, 0x0a, 0xf6, 0xca, 0x11, 0x00, 0x00, 0x00};
  const std::string gzipped(reinterpret_cast<const char*>(bytes), sizeof bytes);
  Reply reply = Answer(gzipped);
  reply.headers = "Content-Encoding: gzip\r\n";
  Server server(reply);
  orvex::Curl client;
  client.timeout(kSafetyMs);
  const std::string got = client.get(server.url());
  EXPECT_EQ(client.lastresult(), CURLE_OK);
  EXPECT_EQ(got.size(), gzipped.size());
  EXPECT_TRUE(got == gzipped);
  EXPECT_EQ(client.lastheader("content-encoding"), "gzip");
  ASSERT_TRUE(server.wait_ended(1));
  std::string request = server.requests().at(0);
  for (char& c : request) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(request.find("accept-encoding"), std::string::npos) << request;
}

TEST(CurlGet, RedirectIsNotFollowed) {
  Reply redirect = Answer("moved");
  redirect.status = 302;
  redirect.headers = "Location: /elsewhere\r\n";
  Server server(redirect);
  orvex::Curl client;
  client.timeout(kSafetyMs);
  EXPECT_EQ(client.get(server.url()), "moved");
  EXPECT_EQ(client.lastresult(), CURLE_OK);
  EXPECT_EQ(client.laststatus(), 302);
  ASSERT_TRUE(server.wait_ended(1));
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST(CurlTimeout, OneMillisecondFailsFast) {
  Reply late = Answer("too late");
  late.delay = milliseconds(3000);
  Server server(late);
  orvex::Curl client;
  client.timeout(1);
  const auto start = Clock::now();
  EXPECT_EQ(client.get(server.url()), "");
  const auto took = Clock::now() - start;
  EXPECT_EQ(client.lastresult(), CURLE_OPERATION_TIMEDOUT);
  // 1 ms, not 1 s: generous, but far below the server's delay.
  EXPECT_LT(took, milliseconds(900));
}

TEST(CurlTimeout, LimitCutsADrippingBodyShortAndKeepsThePrefix) {
  Reply drip = Answer(std::string(64, 'x'));
  drip.piece = 4;
  drip.gap = milliseconds(100);
  Server server(drip);
  orvex::Curl client;
  client.timeout(350);
  const std::string got = client.get(server.url());
  EXPECT_EQ(client.lastresult(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_GT(got.size(), 0U);
  EXPECT_LT(got.size(), 64U);
  EXPECT_EQ(got, std::string(got.size(), 'x'));
}

TEST(CurlTimeout, ZeroNegativeAndHugeLimitsDoNotCutATransfer) {
  Reply slow = Answer("slow but whole");
  slow.delay = milliseconds(200);
  Server server(slow);
  for (const std::int64_t limit :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(limit);
    orvex::Curl client;
    client.timeout(1);  // replaced by the limit under test
    client.timeout(limit);
    EXPECT_EQ(client.get(server.url()), "slow but whole");
    EXPECT_EQ(client.lastresult(), CURLE_OK);
  }
}

TEST(CurlFailure, RejectedUrlsGiveAnEmptyBodyAndACode) {
  Server server(Answer("must not be fetched"));
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    CURLcode code;
  };
  const std::vector<Case> cases = {
      {"", CURLE_URL_MALFORMAT},
      // Cut at the NUL, this would be a valid URL of our server.
      {server.url("/a") + std::string(1, '\0') + "b", CURLE_URL_MALFORMAT},
      {"file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
      {"ftp://127.0.0.1:" + port + "/", CURLE_UNSUPPORTED_PROTOCOL},
      {"dict://127.0.0.1:" + port + "/d:x", CURLE_UNSUPPORTED_PROTOCOL},
      {"gopher://127.0.0.1:" + port + "/", CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    orvex::Curl client;
    client.timeout(kSafetyMs);
    EXPECT_EQ(client.get(c.url), "");
    EXPECT_EQ(client.lastresult(), c.code) << curl_easy_strerror(client.lastresult());
  }
  EXPECT_TRUE(server.requests().empty()) << "a refused URL reached the server";
}

// A loopback port where nothing listens: bound, then let go.
std::uint16_t ClosedPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ADD_FAILURE() << "cannot bind a loopback port";
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// Each row is one get and all it reports: its body, code, status, fields and
// error text. It runs on a new object and after each of two gets that leave
// every part of the report set, with reuse off and on; with reuse on, the
// get after the kept-open answer goes over that connection. Nothing of the
// get before may show.
TEST(CurlLastGet, NothingOfItLeaksIntoTheNext) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  enum class Text {
    kNone,      // lasterror() is empty
    kCodes,     // the code's general text: libcurl had no words for it
    kLibcurls,  // libcurl's own words, holding `words`
  };
  struct Case {
    const char* name;
    Reply reply;                                    // the server's answer to this get
    std::function<std::string(const Server&)> url;  // null: the server's
    std::int64_t limit;
    std::string body;
    CURLcode code;
    long status;
    Fields fields;
    Text text;
    std::string words;
  };
  const std::string closed = std::to_string(ClosedPort());
  Reply late = Answer("too late");
  late.delay = milliseconds(1000);
  Reply reset = Raw("HTTP/1.1 200 OK\r\nX-Cut: 1\r\n");
  reset.action = Reply::Action::kReset;
  const std::vector<Case> cases = {
      {"a shorter body with fields of its own",
       Raw("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nX-Two: 2\r\n\r\nsecond"),
       nullptr,
       kSafetyMs,
       "second",
       CURLE_OK,
       200,
       {{"Content-Length", "6"}, {"X-Two", "2"}},
       Text::kNone,
       ""},
      {"an error page",
       Raw("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"),
       nullptr,
       kSafetyMs,
       "gone",
       CURLE_OK,
       404,
       {{"Content-Length", "4"}},
       Text::kNone,
       ""},
      // libcurl takes a head that the connection's end cuts short as complete.
      {"a head cut short by the connection's end",
       Raw("HTTP/1.1 200 OK\r\nX-Cut: 1\r\n"),
       nullptr,
       kSafetyMs,
       "",
       CURLE_OK,
       200,
       {{"X-Cut", "1"}},
       Text::kNone,
       ""},
      {"a head cut short by a reset",
       reset,
       nullptr,
       kSafetyMs,
       "",
       CURLE_RECV_ERROR,
       200,
       {},
       Text::kLibcurls,
       ""},
      {"only a 1xx",
       Raw("HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n"),
       nullptr,
       kSafetyMs,
       "",
       CURLE_GOT_NOTHING,
       100,
       {},
       Text::kLibcurls,
       ""},
      {"no answer in time",
       late,
       nullptr,
       200,
       "",
       CURLE_OPERATION_TIMEDOUT,
       0,
       {},
       Text::kLibcurls,
       "timed out after "},
      {"a refused connection",
       Reply{},
       [&](const Server&) { return "http://127.0.0.1:" + closed + "/"; },
       kSafetyMs,
       "",
       CURLE_COULDNT_CONNECT,
       0,
       {},
       Text::kLibcurls,
       closed},
      // Refused before any transfer: libcurl has no words for these.
      {"a URL holding a NUL",
       Reply{},
       [](const Server& s) { return s.url("/a") + std::string(1, '\0') + "b"; },
       kSafetyMs,
       "",
       CURLE_URL_MALFORMAT,
       0,
       {},
       Text::kCodes,
       ""},
      {"an empty URL",
       Reply{},
       [](const Server&) { return std::string(); },
       kSafetyMs,
       "",
       CURLE_URL_MALFORMAT,
       0,
       {},
       Text::kCodes,
       ""},
      {"an ftp URL",
       Reply{},
       [](const Server& s) { return "ftp://127.0.0.1:" + std::to_string(s.port()) + "/"; },
       kSafetyMs,
       "",
       CURLE_UNSUPPORTED_PROTOCOL,
       0,
       {},
       Text::kLibcurls,
       "ftp"},
  };
  struct Before {
    const char* name;
    std::optional<Reply> reply;  // none: a new object
    std::string body;
    CURLcode code;
    Fields fields;
  };
  Reply kept = KeptOpen("first body, longer", 200, "X-One: 1\r\n");
  const std::vector<Before> befores = {
      {"on a new object", std::nullopt, "", CURLE_OK, {}},
      {"after a whole 200 kept open",
       kept,
       "first body, longer",
       CURLE_OK,
       {{"Content-Length", "18"}, {"X-One", "1"}}},
      // Cut short by the server's close: libcurl has words for it.
      {"after a 200 cut short",
       Raw("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nX-Source: s\r\n\r\nabc"),
       "abc",
       CURLE_PARTIAL_FILE,
       {{"Content-Length", "9"}, {"X-Source", "s"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& before : befores) {
      SCOPED_TRACE(before.name);
      for (const bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
        // The server answers a kept connection's later requests alike, and
        // a reset only on its own: that row goes to a server of its own.
        const bool own =
            reuse && before.reply && before.reply->keepalive && c.reply.action != Reply::Action::kAnswer;
        Reply first = before.reply.value_or(c.reply);
        if (first.keepalive) first.next = {c.reply};
        Server server(Server::Script([&, first](std::size_t connection) {
          return connection == 0 && before.reply ? first : c.reply;
        }));
        Server alone(c.reply);
        const Server& next = own ? alone : server;
        orvex::Curl client;
        client.reuse(reuse).timeout(kSafetyMs);
        if (before.reply) {
          EXPECT_EQ(client.get(server.url()), before.body);
          EXPECT_EQ(client.lastresult(), before.code) << client.lasterror();
          EXPECT_EQ(client.laststatus(), 200);
          EXPECT_EQ(client.lastheaders(), before.fields);
          EXPECT_EQ(client.lasterror().empty(), before.code == CURLE_OK) << client.lasterror();
        } else {
          EXPECT_EQ(client.lastresult(), CURLE_OK);
          EXPECT_EQ(client.laststatus(), 0);
          EXPECT_TRUE(client.lastheaders().empty());
          EXPECT_EQ(client.lasterror(), "");
        }
        EXPECT_EQ(client.lastbody(), before.body);

        client.timeout(c.limit);
        const std::string got = client.get(c.url ? c.url(next) : next.url());
        EXPECT_EQ(got, c.body);
        EXPECT_EQ(client.lastbody(), c.body);
        EXPECT_EQ(client.lastresult(), c.code) << curl_easy_strerror(client.lastresult());
        EXPECT_EQ(client.laststatus(), c.status);
        EXPECT_EQ(client.lastheaders(), c.fields);
        if (reuse && first.keepalive && !own && !c.url) {
          EXPECT_EQ(server.accepted(), 1U) << "the kept connection was not used";
        }
        const std::string error = client.lasterror();
        switch (c.text) {
          case Text::kNone:
            EXPECT_EQ(error, "");
            break;
          case Text::kCodes:
            EXPECT_EQ(error, curl_easy_strerror(c.code));
            break;
          case Text::kLibcurls:
            EXPECT_NE(error, curl_easy_strerror(c.code));
            EXPECT_NE(error.find(c.words), std::string::npos) << error;
            break;
        }
        if (before.code != CURLE_OK) {
          EXPECT_EQ(error.find("remaining"), std::string::npos) << "the words of the get before: " << error;
        }
      }
    }
  }
}

// Every part of the state goes with a copy or a move: the body, code, status,
// fields and error text of the last get (one that failed after a 200 head),
// and every setting, seen on the next gets: the time limit, header lines,
// user agent, body cap, sink and reuse (a copy opens a connection of its
// own, a move carries the kept one). The assigned-to objects are in use,
// with a state and settings of their own to lose; a moved-from object acts
// new. A copy and its source change apart.
TEST(CurlValue, CopiesAndMovesCarryTheWholeState) {
  // Both cut short by the server's close, so libcurl names what is missing.
  Server partial(Raw("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nX-Source: s\r\n\r\nabc"));
  Server other(Raw("HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\nX-Target: t\r\n\r\nde"));
  const std::string twenty = "abcdefghijklmnopqrst";
  Server longer(Raw("HTTP/1.1 200 OK\r\n\r\n" + twenty));
  Reply late = Answer("late");
  late.delay = milliseconds(500);
  Server slow(late);
  constexpr std::size_t kCap = 8;
  constexpr std::int64_t kLimit = 200;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields source_fields = {{"Content-Length", "6"}, {"X-Source", "s"}};
  std::string seen;  // what the sinks were handed
  const auto sink = [&seen](std::string_view piece) {
    seen.append(piece);
    return true;
  };

  // `kept` gets the first request, and keeps the connection.
  const auto source = [&](const Server& kept) {
    auto made = std::make_unique<orvex::Curl>();
    made->timeout(kSafetyMs);
    made->maxbody(kCap).reuse(true).header("X-Source", "1").useragent("source/1");
    EXPECT_EQ(made->get(kept.url("/first")), "same");
    EXPECT_EQ(made->get(partial.url()), "abc");
    made->timeout(kLimit);
    made->sink(sink);
    return made;
  };
  const auto in_use = [&] {
    auto made = std::make_unique<orvex::Curl>();
    made->timeout(kSafetyMs);
    made->header("X-Target", "1").useragent("target/1");
    EXPECT_EQ(made->get(other.url()), "de");
    EXPECT_EQ(made->lastresult(), CURLE_PARTIAL_FILE);
    made->sink([](std::string_view) { return false; });
    return made;
  };
  std::string source_error;
  {
    Server kept(KeptOpen("same"));
    const auto first = source(kept);
    EXPECT_EQ(first->lastresult(), CURLE_PARTIAL_FILE);
    EXPECT_EQ(first->laststatus(), 200);
    EXPECT_EQ(first->lastheaders(), source_fields);
    source_error = first->lasterror();
    // libcurl's own words, not the code's general text, and not the target's.
    EXPECT_NE(source_error, curl_easy_strerror(CURLE_PARTIAL_FILE));
    EXPECT_NE(source_error, in_use()->lasterror());
  }

  enum class How { kCopyConstruct, kCopyAssign, kMoveConstruct, kMoveAssign };
  for (const How how : {How::kCopyConstruct, How::kCopyAssign, How::kMoveConstruct, How::kMoveAssign}) {
    const bool move = how == How::kMoveConstruct || how == How::kMoveAssign;
    SCOPED_TRACE(how == How::kCopyConstruct   ? "copy construction"
                 : how == How::kCopyAssign    ? "copy assignment onto an object in use"
                 : how == How::kMoveConstruct ? "move construction"
                                              : "move assignment onto an object in use");
    Server kept(KeptOpen("same"));
    seen.clear();
    std::size_t gets = 0;
    // One get of `kept`, on a path of its own, and what the request it sent
    // held after its request line.
    const auto sent = [&](orvex::Curl& client, const std::string& body) {
      const std::string line = "GET /" + std::to_string(++gets) + " HTTP/1.1\r\n";
      EXPECT_EQ(client.get(kept.url(line.substr(4, line.find(' ', 4) - 4))), body);
      EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
      for (const auto& record : kept.requests()) {
        const auto at = record.find(line);
        if (at != std::string::npos) {
          const auto from = at + line.size();
          return record.substr(from, record.find("\r\n\r\n", from) + 4 - from);
        }
      }
      return std::string("(not received)");
    };
    // What a request holds after its request line: Host, then `lines`.
    const auto request = [&](const std::vector<std::string>& lines) {
      std::string r = "Host: 127.0.0.1:" + std::to_string(kept.port()) + "\r\n";
      for (const auto& l : lines) r += l + "\r\n";
      return r + "\r\n";
    };
    const std::vector<std::string> source_lines = {"User-Agent: source/1", "Accept: */*", "X-Source: 1"};

    const auto from = source(kept);
    std::unique_ptr<orvex::Curl> to;
    switch (how) {
      case How::kCopyConstruct:
        to = std::make_unique<orvex::Curl>(*from);
        break;
      case How::kMoveConstruct:
        to = std::make_unique<orvex::Curl>(std::move(*from));
        break;
      case How::kCopyAssign: {
        to = in_use();
        *to = *from;
        const orvex::Curl& same = *to;
        *to = same;  // self-assignment leaves it whole
        break;
      }
      case How::kMoveAssign: {
        to = in_use();
        *to = std::move(*from);
        orvex::Curl& same = *to;
        *to = std::move(same);  // self-move leaves it whole
        break;
      }
    }
    // The last get's report, and, for a copy, the source's still.
    for (orvex::Curl* const holder : {to.get(), move ? nullptr : from.get()}) {
      if (holder == nullptr) continue;
      SCOPED_TRACE(holder == to.get() ? "the new object" : "the source");
      EXPECT_EQ(holder->lastbody(), "abc");
      EXPECT_EQ(holder->lastresult(), CURLE_PARTIAL_FILE);
      EXPECT_EQ(holder->laststatus(), 200);
      EXPECT_EQ(holder->lastheaders(), source_fields);
      EXPECT_EQ(holder->lasterror(), source_error);
    }
    if (move) {
      // NOLINTBEGIN(bugprone-use-after-move): left as a new object
      EXPECT_EQ(from->lastbody(), "");
      EXPECT_EQ(from->lastresult(), CURLE_OK);
      EXPECT_EQ(from->laststatus(), 0);
      EXPECT_TRUE(from->lastheaders().empty());
      EXPECT_EQ(from->lasterror(), "");
      // No lines, no agent, no sink, no reuse: a new connection each time.
      EXPECT_EQ(sent(*from, "same"), request({"Accept: */*"}));
      EXPECT_EQ(sent(*from, "same"), request({"Accept: */*"}));
      EXPECT_EQ(kept.accepted(), 3U) << "the moved-from object kept reusing, or lost the connection";
      EXPECT_EQ(from->get(slow.url()), "late") << "the moved-from object kept a limit";
      EXPECT_EQ(from->get(longer.url()), twenty) << "the moved-from object kept a cap";
      EXPECT_EQ(from->lastresult(), CURLE_OK);
      EXPECT_EQ(seen, "");
      // NOLINTEND(bugprone-use-after-move)
    }
    // The settings hold on the next gets: the lines and agent, the kept
    // connection (a copy's own), the sink, the limit and the cap.
    EXPECT_EQ(sent(*to, ""), request(source_lines));
    EXPECT_EQ(kept.accepted(), move ? 3U : 2U) << "a copy used its source's connection, or a move lost it";
    EXPECT_EQ(seen, "same");
    EXPECT_EQ(to->get(slow.url()), "");
    EXPECT_EQ(to->lastresult(), CURLE_OPERATION_TIMEDOUT);
    seen.clear();
    EXPECT_EQ(to->get(longer.url()), "");
    EXPECT_EQ(to->lastresult(), CURLE_FILESIZE_EXCEEDED);
    EXPECT_EQ(to->laststatus(), 200);
    EXPECT_EQ(seen, twenty.substr(0, kCap));
    if (!move) {
      EXPECT_EQ(from->lastresult(), CURLE_PARTIAL_FILE) << "the copy's gets changed its source";
      EXPECT_EQ(from->lasterror(), source_error) << "the copy's gets changed its source";
      // Each keeps its own connection and its own lines.
      to->clearheader().header("X-Copy", "2");
      EXPECT_EQ(sent(*from, ""), request(source_lines));
      EXPECT_EQ(sent(*to, ""), request({"User-Agent: source/1", "Accept: */*", "X-Copy: 2"}));
      EXPECT_EQ(kept.accepted(), 2U);
      to.reset();
      EXPECT_EQ(sent(*from, ""), request(source_lines)) << "the copy took its source's lines with it";
      // Cleared, the sink no longer takes the body.
      const std::string handed = seen;
      from->clearsink();
      EXPECT_EQ(from->get(longer.url()), twenty.substr(0, kCap));
      EXPECT_EQ(from->lastbody(), twenty.substr(0, kCap));
      EXPECT_EQ(seen, handed);
    }
  }
}

}  // namespace
