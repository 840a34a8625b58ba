// Signals and threads: no get may touch the process's SIGPIPE disposition
// (libcurl-thread(3)), and a peer that goes away mid-request makes a failed
// get, never a signal.

#include <orvex/curl.hpp>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "testworld/server.hpp"

namespace {

using orvex_test::Reply;
using orvex_test::Server;
using std::chrono::milliseconds;

constexpr std::int64_t kSafetyMs = 10000;

std::atomic<int> pipes{0};

extern "C" void CountPipe(int /*signal*/) {
  pipes.fetch_add(1);
}

// Puts SIGPIPE's disposition back as it was, however the test ends.
class KeepDisposition {
 public:
  KeepDisposition() { sigaction(SIGPIPE, nullptr, &saved_); }
  ~KeepDisposition() { sigaction(SIGPIPE, &saved_, nullptr); }
  KeepDisposition(const KeepDisposition&) = delete;
  KeepDisposition& operator=(const KeepDisposition&) = delete;

 private:
  struct sigaction saved_ {};
};

void Install(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

void (*Installed())(int) {
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  return now.sa_handler;
}

// Four threads' gets wait for a slow answer when the application installs
// its SIGPIPE handler; a handle that saved the disposition at its start
// (SIG_IGN, which the test server set) would put that back at its end.
TEST(CurlSignals, AHandlerInstalledWhileGetsRunStaysInstalled) {
  constexpr int kThreads = 4;
  Reply slow;
  slow.body = "late";
  slow.delay = milliseconds(300);
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
    Server server(slow);
    const KeepDisposition keep;
    std::vector<std::string> bodies(kThreads);
    std::vector<CURLcode> codes(kThreads, CURLE_FAILED_INIT);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        orvex::Curl client;
        client.timeout(kSafetyMs);
        client.reuse(reuse);
        bodies[i] = client.get(server.url());
        codes[i] = client.lastresult();
      });
    }
    // Every request has arrived, and no answer has gone out yet.
    const auto requested = [&] {
      int n = 0;
      for (const auto& t : server.timings())
        n += t.requested != orvex_test::Timing::Clock::time_point{} ? 1 : 0;
      return n;
    };
    for (int i = 0; i < 500 && requested() < kThreads; ++i) std::this_thread::sleep_for(milliseconds(2));
    EXPECT_EQ(requested(), kThreads);
    Install(&CountPipe);
    for (auto& t : threads) t.join();
    EXPECT_EQ(Installed(), &CountPipe) << "a get put back the disposition it found when it began";
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(codes[i], CURLE_OK) << curl_easy_strerror(codes[i]);
      EXPECT_EQ(bodies[i], "late");
    }
  }
}

// A peer that reads a little of a long request and then closes (with the
// rest unread, the kernel resets the connection), while libcurl is still
// sending: the get fails, and no SIGPIPE reaches the handler.
TEST(CurlSignals, APeerClosingMidRequestIsAFailedGetNotASignal) {
  const KeepDisposition keep;
  Install(&CountPipe);
  pipes = 0;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::thread peer([listener] {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) != 1) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    pollfd readable{fd, POLLIN, 0};
    char some[4096];
    if (::poll(&readable, 1, 5000) == 1) static_cast<void>(::recv(fd, some, sizeof some, 0));
    std::this_thread::sleep_for(milliseconds(50));  // the client's buffers fill meanwhile
    ::close(fd);
  });
  orvex::Curl client;
  client.timeout(kSafetyMs);
  client.header("X-Long", std::string(900 * 1024, 'x'));  // under libcurl's 1 MiB request head
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  EXPECT_EQ(client.get(url), "");
  peer.join();
  ::close(listener);
  EXPECT_NE(client.lastresult(), CURLE_OK);
  EXPECT_EQ(client.laststatus(), 0);
  EXPECT_EQ(pipes.load(), 0) << "SIGPIPE was raised";
  EXPECT_EQ(Installed(), &CountPipe);
}

}  // namespace
