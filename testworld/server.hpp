// A scripted HTTP/1.1 server for tests, on loopback, plain or over TLS. It
// records the exact bytes each connection sends and answers as the test's
// script says: any status and body bytes, after a delay, in pieces, or not at
// all. Every wait in it is bounded, and the destructor stops and joins it.

#ifndef ORVEX_TEST_SERVER_HPP
#define ORVEX_TEST_SERVER_HPP

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvex_test {

using std::chrono::milliseconds;

struct Reply {
  enum class Action {
    kAnswer,          // read the request, then answer
    kSilent,          // read the request, never answer (until the server stops)
    kStall,           // accept the connection and do nothing: no read, no TLS handshake
    kHandshakeStall,  // TLS: read the ClientHello, send half the server's answer, then nothing
    kReset,           // answer, but reset the connection after `reset_after` body bytes
    kEndless,         // answer with no length and send `body` over and over until the
                      // client hangs up or the server stops
  };

  int status = 200;
  std::string body;
  // When set, sent instead of `body`: large bodies shared by every
  // connection without a copy each.
  std::shared_ptr<const std::string> shared_body;
  std::string headers;             // extra header lines, each ending in CRLF
  std::optional<std::string> raw;  // sent as it is instead of a built response
  milliseconds delay{0};           // after the request has arrived, before answering
  std::size_t piece = 0;           // body sent in pieces of this many bytes; 0: at once
  milliseconds gap{0};             // pause between pieces
  Action action = Action::kAnswer;
  std::size_t reset_after = 0;
  // TLS: the answer ends with close_notify before the FIN; false: with the
  // FIN alone, as a server that just closes its socket.
  bool close_notify = true;
  bool tls12 = false;  // TLS: no version above 1.2
  // TLS: the handshake waits this long after the connection is accepted (a
  // slow server's), the ClientHello unread meanwhile.
  milliseconds handshake_delay{0};
  // Bytes no request asked for (a second response, say), sent after the
  // answer's body: in the same write as the body (one TLS record; the body
  // is then sent at once, whatever `piece`) or `unasked_after` later.
  std::string unasked;
  milliseconds unasked_after{0};
  // TLS 1.3: a record that carries no application data, sent after each
  // answer's body (before a delayed unasked response): a new session
  // ticket, or a KeyUpdate that asks for none back or for one.
  enum class TlsAfter { kNothing, kTicket, kKeyUpdate, kKeyUpdateAsked };
  TlsAfter tls_after = TlsAfter::kNothing;

  // Keep-alive: the answer leaves the connection open (no "Connection:
  // close") and the server waits up to `idle` for the next request on it,
  // then closes it without a word. The n-th further request is answered by
  // next[n-1] (the last of them again once they run out; this reply again
  // when there are none), which may keep the connection open in turn.
  bool keepalive = false;
  milliseconds idle{5000};
  std::vector<Reply> next;
};

// When each step of one connection happened.
struct Timing {
  using Clock = std::chrono::steady_clock;
  Clock::time_point accepted, secured, requested, answering, ended;  // unset: never reached
  Clock::time_point unasked;  // the last bytes nobody asked for went out
  bool resumed = false;       // TLS: the handshake resumed an earlier session
};

struct TlsFiles {
  std::string cert;  // PEM: the server certificate (chain)
  std::string key;   // PEM: its private key
};

class Server {
 public:
  // Chooses the reply for each connection, numbered from 0 in accept order.
  using Script = std::function<Reply(std::size_t connection)>;

  explicit Server(Reply reply, std::optional<TlsFiles> tls = std::nullopt,
                  const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  explicit Server(Script script, std::optional<TlsFiles> tls = std::nullopt,
                  const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // http://127.0.0.1:PORT/path (https:// with TLS; [::1] for IPv6).
  std::string url(const std::string& path = "/") const;

  // Raw bytes received so far, one string per connection in accept order.
  std::vector<std::string> requests() const;
  // When each connection's steps happened, in accept order.
  std::vector<Timing> timings() const;
  // How many connections have been accepted so far.
  std::size_t accepted() const;
  // Moves out the record of one connection, leaving it empty: for callers
  // that make very many requests.
  std::string take(std::size_t connection);
  // Waits (at most `limit`) until `count` connections have ended, so that
  // their records are whole; false when the time ran out.
  bool wait_ended(std::size_t count, milliseconds limit = milliseconds(3000)) const;

  // Stops accepting, ends every connection and joins the threads.
  void stop();

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd, std::size_t index);
  bool sleep_for(milliseconds duration);  // false when stopped meanwhile

  Script script_;
  std::string address_;
  std::unique_ptr<Tls> tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::string> records_;
  std::vector<Timing> timings_;
  std::size_t ended_ = 0;
  std::set<int> open_;
  std::vector<std::thread> workers_;   // one per connection, by index
  std::vector<std::size_t> finished_;  // workers that are done, not yet joined
  std::thread acceptor_;
};

}  // namespace orvex_test

#endif  // ORVEX_TEST_SERVER_HPP
