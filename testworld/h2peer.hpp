// A bare HTTP/2 server for tests, over TLS on loopback (ALPN h2): it
// answers every request's HEADERS with status 200 and a fixed body, and
// then, a little later, while the connection is idle, sends a frame no
// request asked for: a PING or a WINDOW_UPDATE, as real servers do between
// requests. nginx sends nothing between requests, so it cannot stand in.
// Every wait is bounded; the destructor stops and joins it.

#ifndef ORVEX_TEST_H2PEER_HPP
#define ORVEX_TEST_H2PEER_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server.hpp"

namespace orvex_test {

class H2Peer {
 public:
  enum class Between { kPing, kWindowUpdate };

  // `after`: how long after each answer the frame goes out.
  H2Peer(const TlsFiles& tls, Between between, std::string body,
         std::chrono::milliseconds after = std::chrono::milliseconds(50));
  ~H2Peer();
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const;
  std::size_t answered() const;      // requests, over all connections
  std::size_t sent_between() const;  // frames sent after an answer

 private:
  void accept_loop();
  void serve(int fd);

  Between between_;
  std::string body_;
  std::chrono::milliseconds after_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::size_t accepted_ = 0;
  std::size_t answered_ = 0;
  std::size_t sent_between_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace orvex_test

#endif  // ORVEX_TEST_H2PEER_HPP
