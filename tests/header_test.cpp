// Header lines and the user agent, checked on the bytes that reach the
// loopback server.

#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testworld/server.hpp"

namespace {

using orvex_test::Reply;
using orvex_test::Server;
using namespace std::string_literals;

class RequestHeaders : public ::testing::Test {
 protected:
  RequestHeaders() : server_(Reply{}) {}

  // Runs one get and returns exactly what the server received on that
  // connection: the request and anything the client sent after it.
  std::string Sent(orvex::Curl& client) {
    client.timeout(10000);
    client.get(server_.url("/"));
    EXPECT_EQ(client.lastresult(), CURLE_OK) << curl_easy_strerror(client.lastresult());
    EXPECT_TRUE(server_.wait_ended(++gets_)) << "the connection did not end";
    const auto requests = server_.requests();
    return requests.size() == gets_ ? requests.back() : "(no new connection)";
  }

  // The one request a get must send: the request line, Host, then `lines`.
  std::string Request(const std::vector<std::string>& lines) const {
    std::string r = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n";
    for (const auto& line : lines) r += line + "\r\n";
    return r + "\r\n";
  }

  Server server_;
  std::size_t gets_ = 0;
};

// Each row is a few steps on one client: the calls, then the lines the next
// get must send after Host.
TEST_F(RequestHeaders, LinesAndTheUserAgentGoOutAsSet) {
  using Calls = std::function<void(orvex::Curl&)>;
  struct Step {
    Calls calls;
    std::vector<std::string> lines;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      // Our own Accept replaces libcurl's "Accept: */*".
      {"lines go out in the order added",
       {{[](orvex::Curl& c) { c.header("Accept", "text/plain").header("X-Id", "7"); },
         {"Accept: text/plain", "X-Id: 7"}}}},
      {"the same name twice is sent twice",
       {{[](orvex::Curl& c) { c.header("X-Dup", "1").header("X-Dup", "2"); },
         {"Accept: */*", "X-Dup: 1", "X-Dup: 2"}}}},
      {"a map adds in ascending name order after earlier lines",
       {{[](orvex::Curl& c) {
           c.header("X-First", "0");
           std::map<std::string, std::string> more;
           more["b"] = "2";
           more["a"] = "1";
           c.header(more).header(std::map<std::string, std::string>{});
         },
         {"Accept: */*", "X-First: 0", "a: 1", "b: 2"}}}},
      {"lines persist until cleared",
       {{[](orvex::Curl& c) { c.header("X-Keep", "yes"); }, {"Accept: */*", "X-Keep: yes"}},
        {[](orvex::Curl&) {}, {"Accept: */*", "X-Keep: yes"}},
        {[](orvex::Curl& c) { EXPECT_EQ(&c.clearheader(), &c); }, {"Accept: */*"}},
        // Clearing an object with no list is harmless, and lines can come back.
        {[](orvex::Curl& c) {
           EXPECT_EQ(&c.clearheader().clearheader(), &c);
           c.header("X-Again", "1");
         },
         {"Accept: */*", "X-Again: 1"}}}},
      // libcurl reads "Name: " (nothing after the colon) as "do not send
      // Name": the line disappears, and so does a built-in header of that name.
      {"empty values follow libcurl's rules",
       {{[](orvex::Curl& c) { c.header("X-Empty", ""); }, {"Accept: */*"}},
        {[](orvex::Curl& c) { c.clearheader().header("Accept", ""); }, {}}}},
      {"the user agent is sent until emptied or cleared",
       {{[](orvex::Curl& c) { c.useragent("probe/1"); }, {"User-Agent: probe/1", "Accept: */*"}},
        {[](orvex::Curl& c) { c.useragent(""); }, {"Accept: */*"}},
        {[](orvex::Curl& c) { c.useragent("probe/2"); }, {"User-Agent: probe/2", "Accept: */*"}},
        {[](orvex::Curl& c) { EXPECT_EQ(&c.clearuseragent(), &c); }, {"Accept: */*"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::Curl client;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      c.steps[i].calls(client);
      EXPECT_EQ(Sent(client), Request(c.steps[i].lines));
    }
  }
}

TEST_F(RequestHeaders, AChainOfSettersEndingInGetSendsAll) {
  orvex::Curl client;
  client.timeout(10000);
  const std::string body = client.clearuseragent()
                               .header("A", "1")
                               .header({{"C", "3"}, {"B", "2"}})
                               .useragent("chain/1")
                               .get(server_.url("/"));
  EXPECT_EQ(client.lastresult(), CURLE_OK);
  EXPECT_EQ(body, "");
  ASSERT_TRUE(server_.wait_ended(1));
  EXPECT_EQ(server_.requests().at(0),
            Request({"User-Agent: chain/1", "Accept: */*", "A: 1", "B: 2", "C: 3"}));
}

TEST_F(RequestHeaders, RefusesNamesThatAreNotTokensAndControlCharactersAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::function<void(orvex::Curl&)> calls;
    std::vector<std::string> lines;  // after Host
  };
  const std::string nul(1, '\0');
  const std::vector<Case> cases = {
      {"CRLF in a value", [](orvex::Curl& c) { c.header("X-Evil", "a\r\nInjected: 1"); }, {"Accept: */*"}},
      {"LF in a value", [](orvex::Curl& c) { c.header("X-Evil", "a\nInjected: 1"); }, {"Accept: */*"}},
      {"CR in a value", [](orvex::Curl& c) { c.header("X-Evil", "a\rInjected: 1"); }, {"Accept: */*"}},
      {"NUL in a value", [&](orvex::Curl& c) { c.header("X-Evil", "a" + nul + "b"); }, {"Accept: */*"}},
      // libcurl reads VT and FF as blanks; DEL and the rest are no text either.
      {"VT, FF, DEL, ESC and 0x01 in a value",
       [](orvex::Curl& c) {
         c.header("X-Evil", "a\vb")
             .header("X-Evil", "a\fb")
             .header("X-Evil", "a\x7f")
             .header("X-Evil", "\x1b[0m");
         c.header("X-Evil", "\x01");
       },
       {"Accept: */*"}},
      {"CRLF in a name", [](orvex::Curl& c) { c.header("Injected: 1\r\nX-Evil", "a"); }, {"Accept: */*"}},
      {"LF in a name", [](orvex::Curl& c) { c.header("X\nEvil", "a"); }, {"Accept: */*"}},
      {"CR in a name", [](orvex::Curl& c) { c.header("X\rEvil", "a"); }, {"Accept: */*"}},
      {"NUL in a name", [&](orvex::Curl& c) { c.header("X" + nul + "Evil", "a"); }, {"Accept: */*"}},
      // "X-A:B: v" is read as header X-A with the value "B: v".
      {"a colon in a name picks another header",
       [](orvex::Curl& c) { c.header("X-A:B", "v"); },
       {"Accept: */*"}},
      {"space, tab and separators in a name",
       [](orvex::Curl& c) {
         c.header("X A", "1").header("X\tA", "2").header("X-A ", "3").header("(X)", "4").header("X/A", "5");
         c.header("X;A", "6").header("X=A", "7").header("X@A", "8").header("\"X\"", "9").header("X,A", "10");
       },
       {"Accept: */*"}},
      {"a byte from 0x80 up in a name",
       [](orvex::Curl& c) { c.header("X-Caf\xc3\xa9", "1"); },
       {"Accept: */*"}},
      // libcurl itself would skip the line ": v"; it is refused before that.
      {"an empty name",
       [](orvex::Curl& c) { c.header("", "v").header("X-Next", "n"); },
       {"Accept: */*", "X-Next: n"}},
      {"a smuggled request between valid lines",
       [](orvex::Curl& c) {
         c.header("X-A", "1")
             .header("X-B", "x\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: elsewhere")
             .header("X-C", "3");
       },
       {"Accept: */*", "X-A: 1", "X-C: 3"}},
      {"a map with bad entries",
       [](orvex::Curl& c) {
         c.header({{"a", "1"}, {"b", "2\r\nX-Evil: 1"}, {"c\n", "3"}, {"d", "4"}, {"e:f", "5"}, {"g", "\v"}});
       },
       {"Accept: */*", "a: 1", "d: 4"}},
      {"CRLF in the user agent", [](orvex::Curl& c) { c.useragent("ua/1\r\nInjected: 1"); }, {"Accept: */*"}},
      {"LF, CR, NUL, VT and DEL in the user agent keep the earlier one",
       [&](orvex::Curl& c) {
         c.useragent("good/1").useragent("bad\n").useragent("bad\r").useragent("bad" + nul + "x");
         c.useragent("bad\v").useragent("bad\x7f");
       },
       {"User-Agent: good/1", "Accept: */*"}},
      {"settings made before a refusal still apply",
       [](orvex::Curl& c) {
         c.header("X-Before", "1").useragent("ua/2").header("X-Bad", "\r\n").header("X-After", "2");
       },
       {"User-Agent: ua/2", "Accept: */*", "X-Before: 1", "X-After: 2"}},
      {"tab, bytes from 0x80 up and every token mark pass",
       [](orvex::Curl& c) {
         c.useragent("ua\t\xc3\xa9/3").header("!#$%&'*+-.^_`|~09AZaz", "caf\xc3\xa9\tau lait \xff");
       },
       {"User-Agent: ua\t\xc3\xa9/3", "Accept: */*", "!#$%&'*+-.^_`|~09AZaz: caf\xc3\xa9\tau lait \xff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::Curl client;
    c.calls(client);
    const std::string sent = Sent(client);
    EXPECT_EQ(sent, Request(c.lines));
    EXPECT_EQ(sent.find("Injected"), std::string::npos);
    EXPECT_EQ(sent.find("smuggled"), std::string::npos);
  }
}

// Every byte value once in the middle of a name and once in a value, all in
// one request: exactly the token characters pass in a name, and everything
// but the control characters (tab excepted) in a value.
TEST_F(RequestHeaders, EveryByteValueInANameAndInAValue) {
  const std::string marks = "!#$%&'*+-.^_`|~";
  orvex::Curl client;
  std::vector<std::string> lines = {"Accept: */*"};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool token = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                       marks.find(c) != std::string::npos;
    const std::string name = "N"s + c + "n";
    client.header(name, std::to_string(b));
    if (token) lines.push_back(name + ": " + std::to_string(b));
  }
  for (int b = 0; b < 256; ++b) {
    const bool text = b == '\t' || (b >= 0x20 && b != 0x7f);
    const std::string value = "v"s + static_cast<char>(b) + "v";
    client.header("V-" + std::to_string(b), value);
    if (text) lines.push_back("V-" + std::to_string(b) + ": " + value);
  }
  ASSERT_EQ(lines.size(), 1U + 77U + 256U - 32U);  // 77 token characters, 33 controls minus tab
  const std::string sent = Sent(client);
  EXPECT_TRUE(sent == Request(lines)) << [&] {
    // Name the lines that differ rather than print 300 of them.
    std::string diff;
    for (const auto& line : lines) {
      if (sent.find("\r\n" + line + "\r\n") == std::string::npos) diff += "missing: " + line + "\n";
    }
    for (std::size_t at = sent.find("\r\n"); at != std::string::npos && at + 2 < sent.size();) {
      const std::size_t end = sent.find("\r\n", at + 2);
      const std::string line = sent.substr(at + 2, end - at - 2);
      if (!line.empty() && line.rfind("Host: ", 0) != 0 &&
          std::find(lines.begin(), lines.end(), line) == lines.end()) {
        diff += "not expected: " + line + "\n";
      }
      at = end;
    }
    return diff;
  }();
}

// libcurl's own limits, met before anything is sent: a user agent over
// 8,000,000 bytes is refused by curl_easy_setopt, and a request head over
// 1 MiB by curl_easy_perform, which has connected by then but sends nothing.
TEST(RequestHeaderLimits, OverLongTextEndsTheGetBeforeAnyByteIsSent) {
  struct Case {
    const char* name;
    std::function<void(orvex::Curl&)> set;
    CURLcode code;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"a 9 MiB user agent", [](orvex::Curl& c) { c.useragent(std::string(9 << 20, 'u')); },
       CURLE_BAD_FUNCTION_ARGUMENT, false},
      {"a 2 MiB user agent", [](orvex::Curl& c) { c.useragent(std::string(2 << 20, 'u')); },
       CURLE_OUT_OF_MEMORY, true},
      {"a 9 MiB header line", [](orvex::Curl& c) { c.header("X-Long", std::string(9 << 20, 'h')); },
       CURLE_OUT_OF_MEMORY, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(Reply{});
    orvex::Curl client;
    client.timeout(10000);
    c.set(client);
    EXPECT_EQ(client.get(server.url("/")), "");
    EXPECT_EQ(client.lastresult(), c.code) << curl_easy_strerror(client.lastresult());
    EXPECT_EQ(client.laststatus(), 0);
    ASSERT_TRUE(server.wait_ended(server.accepted()));
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), c.connects ? 1U : 0U);
    for (const auto& r : requests) EXPECT_EQ(r, "") << "bytes reached the server";
    // Without the over-long text the same object works.
    client.clearuseragent().clearheader();
    EXPECT_EQ(client.get(server.url("/")), "");
    EXPECT_EQ(client.lastresult(), CURLE_OK);
    EXPECT_EQ(client.laststatus(), 200);
  }
}

}  // namespace
