// Redirects followed by the client itself, by get and in a batch, seen from
// three servers of three origins (another port, another host on the same
// port): where each hop went, and which of them was sent the header lines.

#include <orvex/batch.hpp>
#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "testworld/namespace.hpp"
#include "testworld/process.hpp"
#include "testworld/server.hpp"
#include "trusting_child.hpp"

namespace {

using orvex_test::kSafetyMs;
using orvex_test::Reply;
using orvex_test::Server;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// One hop as the test scripts it: the server that answers ('A', 'B' on
// another port, 'C' on another host), its status and Location ({A}, {B},
// {C} standing for the servers' http://host:port), the path the request
// must ask for, and whether it must carry the header lines.
struct Step {
  char server;
  int status;
  std::string location;
  std::string path;
  bool lines;
  milliseconds delay{0};
};

std::string Replace(std::string text, const std::map<char, std::string>& origins) {
  for (const auto& [name, origin] : origins) {
    const std::string mark = std::string("{") + name + "}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
      text.replace(at, 3, origin);
  }
  return text;
}

// The three servers, each answering its connections (one per request: no
// reuse) with the replies scripted for it, in order.
class Origins {
 public:
  explicit Origins(const std::vector<Step>& steps) {
    a_ = std::make_unique<Server>(script('A'));
    b_ = std::make_unique<Server>(script('B'));
    c_ = std::make_unique<Server>(script('C'), std::nullopt, "127.0.0.2", a_->port());
    const std::map<char, std::string> origins = {
        {'A', url('A', "")}, {'B', url('B', "")}, {'C', url('C', "")}};
    const std::lock_guard<std::mutex> lock(state_->mutex);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      Reply r = orvex_test::Answer(s.status == 200 ? "final" : "moved " + std::to_string(i), s.status);
      if (!s.location.empty()) r.headers = "Location: " + Replace(s.location, origins) + "\r\n";
      r.delay = s.delay;
      state_->replies[s.server].push_back(r);
    }
  }

  std::string url(char server, const std::string& path) const {
    return (server == 'A' ? a_ : server == 'B' ? b_ : c_)->url(path);
  }
  std::vector<std::string> requests(char server) const {
    return (server == 'A' ? a_ : server == 'B' ? b_ : c_)->requests();
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<char, std::vector<Reply>> replies;
  };
  Server::Script script(char server) {
    return [state = state_, server](std::size_t connection) {
      const std::lock_guard<std::mutex> lock(state->mutex);
      const auto& replies = state->replies[server];
      return connection < replies.size() ? replies[connection] : orvex_test::Answer("unscripted", 500);
    };
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<Server> a_, b_, c_;
};

struct Case {
  const char* name;
  std::size_t follow;
  std::vector<Step> steps;  // every request the get must make, in order
  CURLcode code;
  int status;      // of the last response
  char last;       // the server of the last request
  std::string at;  // its path
};

std::vector<Case> Cases() {
  const std::vector<Case> origin_rules = {
      {"no follow: a 302 is the answer", 0, {{'A', 302, "/next", "/", true}}, CURLE_OK, 302, 'A', "/"},
      {"same origin keeps the lines",
       5,
       {{'A', 302, "/next", "/", true}, {'A', 200, "", "/next", true}},
       CURLE_OK,
       200,
       'A',
       "/next"},
      {"same origin, absolute Location",
       5,
       {{'A', 302, "{A}/abs", "/", true}, {'A', 200, "", "/abs", true}},
       CURLE_OK,
       200,
       'A',
       "/abs"},
      {"another port gets none",
       5,
       {{'A', 302, "{B}/b", "/", true}, {'B', 200, "", "/b", false}},
       CURLE_OK,
       200,
       'B',
       "/b"},
      {"another host, same port, gets none",
       5,
       {{'A', 302, "{C}/c", "/", true}, {'C', 200, "", "/c", false}},
       CURLE_OK,
       200,
       'C',
       "/c"},
      {"back to the first origin still gets none",
       5,
       {{'A', 302, "{B}/b", "/", true}, {'B', 302, "{A}/back", "/b", false}, {'A', 200, "", "/back", false}},
       CURLE_OK,
       200,
       'A',
       "/back"},
      {"relative Locations resolve against the hop",
       5,
       {{'A', 301, "dir/x?q=1", "/a/b", true},
        {'A', 308, "../y", "/a/dir/x?q=1", true},
        {'A', 200, "", "/a/y", true}},
       CURLE_OK,
       200,
       'A',
       "/a/y"},
      {"a 302 without Location is the answer", 5, {{'A', 302, "", "/", true}}, CURLE_OK, 302, 'A', "/"},
      {"300 is the answer", 5, {{'A', 300, "/next", "/", true}}, CURLE_OK, 300, 'A', "/"},
      {"304 is the answer", 5, {{'A', 304, "/next", "/", true}}, CURLE_OK, 304, 'A', "/"},
      {"another scheme is refused",
       5,
       {{'A', 302, "ftp://127.0.0.1:1/f", "/", true}},
       CURLE_UNSUPPORTED_PROTOCOL,
       302,
       'A',
       "/"},
      {"a Location that is no URL is refused",
       5,
       {{'A', 302, "http://127.0.0.1:99999/", "/", true}},
       CURLE_URL_MALFORMAT,
       302,
       'A',
       "/"},
      {"two redirects with follow(2)",
       2,
       {{'A', 302, "/1", "/", true}, {'A', 302, "/2", "/1", true}, {'A', 200, "", "/2", true}},
       CURLE_OK,
       200,
       'A',
       "/2"},
      {"three redirects with follow(2)",
       2,
       {{'A', 302, "/1", "/", true}, {'A', 302, "/2", "/1", true}, {'A', 302, "/3", "/2", true}},
       CURLE_TOO_MANY_REDIRECTS,
       302,
       'A',
       "/2"},
  };
  std::vector<Case> cases = origin_rules;
  for (const int status : {301, 302, 303, 307, 308}) {
    cases.push_back({"followed",
                     1,
                     {{'A', status, "/next", "/", true}, {'A', 200, "", "/next", true}},
                     CURLE_OK,
                     200,
                     'A',
                     "/next"});
  }
  return cases;
}

// The client's get of `url`, made by get itself or as the one get of a
// batch's perform; what it returns is the body.
std::string Get(orvex::Curl& client, const std::string& url, bool batched) {
  if (!batched) return client.get(url);
  orvex::Batch batch;
  batch.add(client, url);
  batch.perform();
  return client.lastbody();
}

// Every case, made by get or by a batch: the same hops, the same outcome.
void FollowEveryCase(bool batched) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.steps.front().status) + ")");
    Origins origins(c.steps);
    orvex::Curl client;
    client.timeout(kSafetyMs);
    client.header("X-Secret", "1").header("Cookie", "session=2").useragent("probe/1").follow(c.follow);
    const std::string body = Get(client, origins.url('A', c.steps.front().path), batched);
    EXPECT_EQ(client.lastresult(), c.code) << client.lasterror();
    EXPECT_EQ(client.laststatus(), c.status);
    EXPECT_EQ(client.lasturl(), origins.url(c.last, c.at));
    // The last response's own body and fields, whatever ended the get (a
    // 304 has no body).
    const std::string moved = c.status == 304 ? "" : "moved " + std::to_string(c.steps.size() - 1);
    EXPECT_EQ(body, c.status == 200 ? "final" : moved);
    EXPECT_EQ(client.lastheader("Location").has_value(), !c.steps.back().location.empty());
    if (c.code != CURLE_OK) {
      EXPECT_FALSE(client.lasterror().empty());
    }
    // Every request, and no other, in order, at each server.
    std::map<char, std::size_t> seen;
    for (const Step& s : c.steps) {
      const auto records = origins.requests(s.server);
      const std::size_t n = seen[s.server]++;
      ASSERT_LT(n, records.size()) << "no request " << n << " at " << s.server;
      const std::string& r = records[n];
      EXPECT_EQ(r.substr(0, r.find("\r\n")), "GET " + s.path + " HTTP/1.1");
      EXPECT_EQ(r.find("\r\nX-Secret: 1\r\n") != std::string::npos, s.lines) << r;
      EXPECT_EQ(r.find("\r\nCookie: session=2\r\n") != std::string::npos, s.lines) << r;
      EXPECT_NE(r.find("\r\nUser-Agent: probe/1\r\n"), std::string::npos) << r;
    }
    for (const char server : {'A', 'B', 'C'}) {
      EXPECT_EQ(origins.requests(server).size(), seen[server]) << "requests at " << server;
    }
  }
}

TEST(CurlFollow, EachHopGoesWhereTheRulesSayWithTheLinesOnlyWhileTheOriginHolds) {
  FollowEveryCase(false);
}

TEST(BatchFollow, EachHopGoesWhereTheRulesSayWithTheLinesOnlyWhileTheOriginHolds) {
  FollowEveryCase(true);
}

// Four hops that each wait 250 ms share a 400 ms limit: the get ends by
// then, in the second hop (a limit for each hop would see all four through,
// in 1 s). By get and by a batch.
TEST(CurlFollow, TheTimeLimitCoversAllHopsTogether) {
  const milliseconds wait(250);
  const std::vector<Step> steps = {{'A', 302, "/1", "/", true, wait},
                                   {'A', 302, "/2", "/1", true, wait},
                                   {'A', 302, "/3", "/2", true, wait},
                                   {'A', 200, "", "/3", true, wait}};
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batch" : "get");
    Origins origins(steps);
    orvex::Curl client;
    client.timeout(400);
    client.follow(10);
    const auto start = Clock::now();
    Get(client, origins.url('A', "/"), batched);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(client.lastresult(), CURLE_OPERATION_TIMEDOUT) << client.lasterror();
    EXPECT_GE(took, 400);
    EXPECT_LE(took, 800);
    EXPECT_EQ(client.lasturl(), origins.url('A', "/1"));
  }
}

// With a sink, only the answer's body is handed over; without one, a
// redirect the get ends at keeps its body. By get and by a batch.
TEST(CurlFollow, ASinkIsHandedOnlyTheAnswersBody) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batch" : "get");
    Origins origins({{'A', 302, "/next", "/", true}, {'A', 200, "", "/next", true}});
    std::string got;
    orvex::Curl client;
    client.timeout(kSafetyMs);
    client.follow(1).sink([&got](std::string_view piece) {
      got.append(piece);
      return true;
    });
    EXPECT_EQ(Get(client, origins.url('A', "/"), batched), "");
    EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
    EXPECT_EQ(got, "final");
  }
}

// Under reuse, a hop to the same origin goes out on the kept connection,
// with the header lines; one to another origin on a connection of its own.
TEST(CurlFollow, HopsToTheSameOriginReuseTheConnection) {
  Server other(orvex_test::Answer("elsewhere"));
  Reply first = orvex_test::KeptOpen("moved", 302, "Location: /next\r\n");
  first.next.push_back(orvex_test::KeptOpen("moved", 302, "Location: " + other.url("/o") + "\r\n"));
  Server server(first);
  orvex::Curl client;
  client.timeout(kSafetyMs);
  client.reuse(true).follow(5).header("X-Secret", "1");
  EXPECT_EQ(client.get(server.url("/")), "elsewhere");
  EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
  client.reuse(false);
  ASSERT_TRUE(server.wait_ended(1));
  EXPECT_EQ(server.accepted(), 1U);
  const auto requests = orvex_test::Requests(server.requests().at(0));
  ASSERT_EQ(requests.size(), 2U);
  for (const auto& r : requests) EXPECT_NE(r.find("\r\nX-Secret: 1\r\n"), std::string::npos) << r;
  ASSERT_EQ(other.requests().size(), 1U);
  EXPECT_EQ(other.requests()[0].find("X-Secret"), std::string::npos);
}

// From https, a Location to http is refused before anything is sent there;
// one to https on another port is followed, by get and by a batch. Run in a
// child in namespaces of its own, where a throwaway CA is trusted.
TEST(CurlFollow, HttpsNeverGoesToHttp) {
  if (const auto why = orvex_test::SkipTrustingChild()) GTEST_SKIP() << *why;
  std::optional<orvex_test::TrustingNamespace> world;
  if (!orvex_test::InTrustingChild(world, orvex_test::TrustingNamespace::Trust::kAlso)) return;
  const orvex_test::TlsFiles tls = world->tls();
  Server plain(orvex_test::Answer("plain"));
  Server secure(orvex_test::Answer("secure"), tls);
  const std::string secure_url = "https://localhost:" + std::to_string(secure.port());
  struct Hop {
    const char* name;
    std::string location;
    CURLcode code;
    std::string body;
    const char* why;
  };
  const std::vector<Hop> hops = {
      {"to http", plain.url("/p"), CURLE_UNSUPPORTED_PROTOCOL, "moved",
       "the redirect leads from https to http"},
      {"to HTTP", "HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/p", CURLE_UNSUPPORTED_PROTOCOL,
       "moved", "the redirect leads from https to http"},
      {"to https", secure_url + "/s", CURLE_OK, "secure", ""},
  };
  for (const bool batched : {false, true}) {
    for (const Hop& hop : hops) {
      SCOPED_TRACE(std::string(hop.name) + (batched ? ", batch" : ", get"));
      Reply moved = orvex_test::Answer("moved", 302);
      moved.headers = "Location: " + hop.location + "\r\n";
      Server first(moved, tls);
      orvex::Curl client;
      client.timeout(kSafetyMs);
      client.follow(5);
      const std::string from = "https://localhost:" + std::to_string(first.port()) + "/";
      EXPECT_EQ(Get(client, from, batched), hop.body);
      EXPECT_EQ(client.lastresult(), hop.code) << client.lasterror();
      EXPECT_EQ(client.lasterror(), hop.why);
      EXPECT_EQ(client.laststatus(), hop.code == CURLE_OK ? 200 : 302);
      EXPECT_EQ(client.lasturl(), hop.code == CURLE_OK ? secure_url + "/s" : from);
    }
  }
  EXPECT_EQ(plain.accepted(), 0U) << "a request went out over http";
  EXPECT_EQ(secure.accepted(), 2U);  // once by get, once by a batch
}

}  // namespace
