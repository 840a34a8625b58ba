// Gets through a proxy, as libcurl takes it from the environment
// (https_proxy): an https URL goes through a CONNECT to a loopback proxy of
// the tests' own, which records each request head and refuses or tunnels.

#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kTunnelHead = "HTTP/1.1 200 Connection established\r\nX-Proxy: tunnel\r\n\r\n";

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A CONNECT proxy on 127.0.0.1, one connection at a time. With a refusal it
// sends that answer to every request and closes; without, it answers 200
// and relays the bytes both ways to the requested port on 127.0.0.1 (never
// any other address). A connection ends at the first close on either side,
// or after 10 s.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string refusal = "") : refusal_(std::move(refusal)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Each connection's request head, up to its blank line, in accept order.
  [[nodiscard]] std::vector<std::string> requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Waits at most 50 ms for `fd`; false once stopped or past the deadline.
  bool wait(pollfd* fds, nfds_t count, Clock::time_point deadline) const {
    while (!stop_ && Clock::now() < deadline) {
      if (::poll(fds, count, 50) != 0) return true;
    }
    return false;
  }

  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int client) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string head;
    char buf[16384];
    std::size_t end = std::string::npos;
    while (end == std::string::npos && head.size() < 65536) {
      pollfd p{client, POLLIN, 0};
      if (!wait(&p, 1, deadline)) return;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
      end = head.find("\r\n\r\n");
    }
    if (end == std::string::npos) return;
    const std::string early = head.substr(end + 4);  // sent before our answer: for the tunnel
    head.resize(end + 4);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(head);
    }
    if (!refusal_.empty()) {
      SendAll(client, refusal_.data(), refusal_.size());
      return;
    }
    // "CONNECT host:port HTTP/1.1": the port, on loopback whatever the host.
    const auto space = head.find(' ', 8);
    const auto colon = head.rfind(':', space);
    if (head.rfind("CONNECT ", 0) != 0 || space == std::string::npos || colon == std::string::npos) return;
    const int port = std::atoi(head.substr(colon + 1, space - colon - 1).c_str());
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Loopback(static_cast<std::uint16_t>(port));
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        !SendAll(client, kTunnelHead, std::char_traits<char>::length(kTunnelHead)) ||
        !SendAll(upstream, early.data(), early.size())) {
      if (upstream >= 0) ::close(upstream);
      return;
    }
    pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    for (bool open = true; open && wait(both, 2, deadline);) {
      for (int i = 0; i < 2 && open; ++i) {
        if (both[i].revents == 0) continue;
        const ssize_t n = ::recv(both[i].fd, buf, sizeof buf, 0);
        open = n > 0 && SendAll(both[1 - i].fd, buf, static_cast<std::size_t>(n));
      }
    }
    ::close(upstream);
  }

  std::string refusal_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Sends https URLs to `proxy` for as long as it lives: libcurl reads these
// from the environment on each transfer. Every variable that could send the
// get elsewhere, or past the proxy, is put back as it was afterwards.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("https_proxy", proxy.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The proxy's answer is not the response: a refused CONNECT leaves no
// fields and no status (libcurl keeps the proxy's code apart), and the
// CONNECT carries the user agent only when one is set, never an empty line,
// and none of the header lines meant for the server.
TEST(CurlProxy, RefusedConnectGivesNoResponseAndSendsOnlyWhatWasSet) {
  ConnectProxy proxy("HTTP/1.1 403 Forbidden\r\nX-Proxy: refused\r\nContent-Length: 9\r\n\r\nforbidden");
  const ProxyEnvironment environment(proxy.url());
  // Never reached: the proxy does not connect when it refuses.
  const std::string url = "https://127.0.0.1:9/t";
  const std::string connect = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n";
  const std::string end = "Proxy-Connection: Keep-Alive\r\n\r\n";
  struct Case {
    const char* name;
    void (*set)(orvex::Curl&);
    std::string request;
  };
  const std::vector<Case> cases = {
      {"nothing set", [](orvex::Curl&) {}, connect + end},
      {"a user agent and a header line",
       [](orvex::Curl& c) { c.useragent("probe/1").header("X-For-The-Server", "1"); },
       connect + "User-Agent: probe/1\r\n" + end},
      {"a user agent cleared", [](orvex::Curl& c) { c.useragent("probe/1").clearuseragent(); },
       connect + end},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    orvex::Curl client;
    client.timeout(kSafetyMs);
    c.set(client);
    EXPECT_EQ(client.get(url), "");
    EXPECT_EQ(client.lastresult(), CURLE_RECV_ERROR);
    EXPECT_EQ(client.lasterror(), "CONNECT tunnel failed, response 403");
    EXPECT_EQ(client.laststatus(), 0);
    EXPECT_EQ(client.lastheaders(), Fields());
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests[i], c.request);
  }
}

// Through a tunnel, the fields are the server's: the proxy's 200 head is
// not the response's, and the server's head after it is not a trailer. Run
// in a child in namespaces of its own, where a throwaway CA is trusted.
TEST(CurlProxy, TunnelGivesTheServersResponseOnly) {
  if (const auto why = orvex_test::SkipTrustingChild()) GTEST_SKIP() << *why;
  std::optional<orvex_test::TrustingNamespace> world;
  if (!orvex_test::InTrustingChild(world, orvex_test::TrustingNamespace::Trust::kAlso)) return;
  Reply reply;
  reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nX-Origin: server\r\nConnection: close\r\n\r\ntunnel";
  Server server(reply, world->tls());
  ConnectProxy proxy;
  const ProxyEnvironment environment(proxy.url());
  const std::string authority = "localhost:" + std::to_string(server.port());

  orvex::Curl client;
  client.timeout(kSafetyMs);
  EXPECT_EQ(client.get("https://" + authority + "/t"), "tunnel");
  EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
  EXPECT_EQ(client.laststatus(), 200);
  EXPECT_EQ(client.lastheaders(),
            Fields({{"Content-Length", "6"}, {"X-Origin", "server"}, {"Connection", "close"}}));
  EXPECT_EQ(proxy.requests(),
            std::vector<std::string>({"CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                      "\r\nProxy-Connection: Keep-Alive\r\n\r\n"}));
  ASSERT_TRUE(server.wait_ended(1));
  EXPECT_EQ(server.requests(),
            std::vector<std::string>({"GET /t HTTP/1.1\r\nHost: " + authority + "\r\nAccept: */*\r\n\r\n"}));
}

}  // namespace
