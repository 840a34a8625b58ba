#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <utility>

#include "files.hpp"

namespace orvex_test {
namespace {

constexpr std::size_t kMaxRecord = 1 << 20;
constexpr int kReadWaitMs = 5000;   // for the request to arrive
constexpr int kDrainWaitMs = 1000;  // for the client to close after the answer

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// One accepted connection, plain or TLS. Reads wait with poll, so none can
// hang the server.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // > 0 bytes read, 0 end of stream or error, -1 nothing within `wait_ms`.
  long read(char* buf, std::size_t size, int wait_ms) {
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait_ms);
      if (ready == 0) return -1;
      if (ready < 0) return 0;
    }
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, buf, static_cast<int>(size));
      if (n > 0) return n;
      const int err = SSL_get_error(ssl_, n);
      return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? -1 : 0;
    }
    const ssize_t n = ::recv(fd_, buf, size, 0);
    return n > 0 ? n : 0;
  }

  bool write(const char* data, std::size_t size) {
    while (size > 0) {
      long n = 0;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      } else {
        n = ::send(fd_, data, size, MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Sends a TLS 1.3 record of no application data: a new session ticket or
  // a KeyUpdate. Nothing below TLS 1.3, or on a plain connection.
  void tls_after(Reply::TlsAfter what) {
    if (ssl_ == nullptr || what == Reply::TlsAfter::kNothing || SSL_version(ssl_) != TLS1_3_VERSION) return;
    const int asked =
        what == Reply::TlsAfter::kTicket
            ? SSL_new_session_ticket(ssl_)
            : SSL_key_update(ssl_, what == Reply::TlsAfter::kKeyUpdate ? SSL_KEY_UPDATE_NOT_REQUESTED
                                                                       : SSL_KEY_UPDATE_REQUESTED);
    if (asked == 1) static_cast<void>(SSL_do_handshake(ssl_));
  }

  void finish_writing(bool close_notify) {
    if (ssl_ != nullptr && close_notify) {
      SSL_shutdown(ssl_);
    } else {
      ::shutdown(fd_, SHUT_WR);
    }
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Starts a TLS handshake on `fd` and abandons it halfway: the client's hello
// is read and half of the server's first flight is sent.
void HalfHandshake(SSL_CTX* ctx, int fd) {
  std::string hello;
  char buf[4096];
  // A TLS record: 5 bytes of header, the last two giving the length.
  auto whole = [&] {
    return hello.size() >= 5 &&
           hello.size() >= 5 + (static_cast<std::size_t>(static_cast<unsigned char>(hello[3])) << 8U) +
                               static_cast<unsigned char>(hello[4]);
  };
  while (!whole()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadWaitMs) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    hello.append(buf, static_cast<std::size_t>(n));
  }
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);  // ssl owns both now
  BIO_write(in, hello.data(), static_cast<int>(hello.size()));
  SSL_accept(ssl);  // wants more from the client after its first flight
  char* flight = nullptr;
  const long size = BIO_get_mem_data(out, &flight);
  if (size > 1) ::send(fd, flight, static_cast<std::size_t>(size / 2), MSG_NOSIGNAL);
  SSL_free(ssl);
  ERR_clear_error();
}

// The status line and header lines of an answer, or the raw bytes sent
// instead of it.
std::string Head(const Reply& reply, std::size_t size) {
  if (reply.raw) return *reply.raw;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  if (reply.action != Reply::Action::kEndless) head += "Content-Length: " + std::to_string(size) + "\r\n";
  if (!reply.keepalive) head += "Connection: close\r\n";
  return head + reply.headers + "\r\n";
}

}  // namespace

struct Server::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

Server::Server(Reply reply, std::optional<TlsFiles> tls, const std::string& address, std::uint16_t port)
    : Server(Script([reply = std::move(reply)](std::size_t) { return reply; }), std::move(tls), address,
             port) {}

Server::Server(Script script, std::optional<TlsFiles> tls, const std::string& address, std::uint16_t port)
    : script_(std::move(script)), address_(address) {
  // A client that hangs up while we write must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);

  if (tls) {
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (tls_->ctx == nullptr || SSL_CTX_use_certificate_chain_file(tls_->ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the TLS certificate or key");
    }
  }

  const bool v6 = address.find(':') != std::string::npos;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("bad address");
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) throw std::runtime_error("bad address");
    length = sizeof *a;
  }
  listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw SystemError("socket");
  // No destructor runs for a constructor that throws: close the listener here.
  try {
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw SystemError("bind " + address + ":" + std::to_string(port));
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  } catch (...) {
    ::close(listener_);
    throw;
  }
}

Server::~Server() {
  stop();
}

void Server::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Wakes every read and write still waiting on a client.
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  acceptor_.join();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  ::close(listener_);
}

std::string Server::url(const std::string& path) const {
  const bool v6 = address_.find(':') != std::string::npos;
  return std::string(tls_ ? "https://" : "http://") + (v6 ? "[" + address_ + "]" : address_) + ":" +
         std::to_string(port_) + path;
}

std::vector<Timing> Server::timings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timings_;
}

std::size_t Server::accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

std::string Server::take(std::size_t connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection < records_.size() ? std::move(records_[connection]) : std::string();
}

std::vector<std::string> Server::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

bool Server::wait_ended(std::size_t count, milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return ended_ >= count; });
}

bool Server::sleep_for(milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !changed_.wait_for(lock, duration, [&] { return stopping_; });
}

void Server::accept_loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Without it, Nagle and delayed ACKs add ~40 ms stalls to small writes.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // A finished thread keeps its stack until joined: reap them as we go,
    // so that a long run (a fuzzer's) does not pile them up.
    for (const std::size_t done : finished_) workers_[done].join();
    finished_.clear();
    const std::size_t index = records_.size();
    records_.emplace_back();
    timings_.emplace_back().accepted = Timing::Clock::now();
    open_.insert(fd);
    workers_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void Server::serve(int fd, std::size_t index) {
  const Reply reply = script_(index);
  const std::string& body = reply.shared_body ? *reply.shared_body : reply.body;
  auto mark = [&](Timing::Clock::time_point Timing::*step) {
    std::lock_guard<std::mutex> lock(mutex_);
    timings_[index].*step = Timing::Clock::now();
  };
  auto record = [&](const char* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string& r = records_[index];
    r.append(data, std::min(size, kMaxRecord - std::min(kMaxRecord, r.size())));
    return r.find("\r\n\r\n") != std::string::npos;
  };

  if (reply.action == Reply::Action::kStall) {
    sleep_for(milliseconds(60 * 60 * 1000));
  } else if (reply.action == Reply::Action::kHandshakeStall && tls_) {
    HalfHandshake(tls_->ctx, fd);
    sleep_for(milliseconds(60 * 60 * 1000));
  } else {
    SSL* ssl = nullptr;
    bool ready = true;
    if (tls_) {
      if (reply.handshake_delay.count() > 0) sleep_for(reply.handshake_delay);
      ssl = SSL_new(tls_->ctx);
      // A bound on the handshake: the socket is blocking while it runs.
      const timeval limit{kReadWaitMs / 1000, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ready = ssl != nullptr && (!reply.tls12 || SSL_set_max_proto_version(ssl, TLS1_2_VERSION) == 1) &&
              SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
      ERR_clear_error();
    }
    if (ready) {
      mark(&Timing::secured);
      const bool resumed = ssl != nullptr && SSL_session_reused(ssl) == 1;
      std::lock_guard<std::mutex> lock(mutex_);
      timings_[index].resumed = resumed;
    }
    Conn conn(fd, ssl);
    // A body, and then what `r` sends that nobody asked for.
    auto write_body = [&](const Reply& r, const std::string& content) {
      if (r.unasked.empty()) return conn.write(content.data(), content.size());
      if (r.unasked_after.count() == 0) {
        const std::string joined = content + r.unasked;
        if (!conn.write(joined.data(), joined.size())) return false;
      } else {
        if (!conn.write(content.data(), content.size())) return false;
        conn.tls_after(r.tls_after);
        if (!sleep_for(r.unasked_after) || !conn.write(r.unasked.data(), r.unasked.size())) return false;
      }
      mark(&Timing::unasked);
      return true;
    };
    // What follows an answer's body, unless a delayed unasked response came
    // after it.
    auto tls_after = [&](const Reply& r) {
      if (r.raw || r.unasked.empty() || r.unasked_after.count() == 0) conn.tls_after(r.tls_after);
    };
    char buf[16384];
    // The request: up to the blank line that ends its head (a GET has no body).
    bool whole = false;
    while (ready && !whole) {
      const long n = conn.read(buf, sizeof buf, kReadWaitMs);
      if (n <= 0) break;
      whole = record(buf, static_cast<std::size_t>(n));
    }
    if (whole) mark(&Timing::requested);
    bool answered = false;
    if (whole && reply.action == Reply::Action::kSilent) {
      sleep_for(milliseconds(60 * 60 * 1000));
    } else if (whole && sleep_for(reply.delay)) {
      mark(&Timing::answering);
      const std::string head = Head(reply, body.size());
      answered = conn.write(head.data(), head.size());
      const bool unasked = !reply.raw && !reply.unasked.empty();
      if (answered && unasked) answered = write_body(reply, body);
      std::size_t sent = unasked ? body.size() : 0;
      const std::size_t limit =
          reply.action == Reply::Action::kReset ? std::min(reply.reset_after, body.size()) : body.size();
      const std::size_t piece = reply.piece == 0 ? body.size() : reply.piece;
      while (answered && !reply.raw && sent < limit) {
        if (sent > 0 && !sleep_for(reply.gap)) {
          answered = false;
          break;
        }
        const std::size_t n = std::min(piece, limit - sent);
        answered = conn.write(body.data() + sent, n);
        sent += n;
      }
      if (answered) tls_after(reply);
      while (answered && reply.action == Reply::Action::kEndless) {
        answered = sleep_for(reply.gap) && conn.write(body.data(), body.size());
      }
      if (reply.action == Reply::Action::kReset) {
        // SO_LINGER with a zero timeout makes close() send RST, not FIN.
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        answered = false;
      }
    }
    if (answered && reply.keepalive) {
      // Further requests on the same connection, each read up to the blank
      // line after the one before; it ends quietly when none comes in time.
      std::size_t from = 0;
      const Reply* last = &reply;
      for (std::size_t n = 0; answered && last->keepalive; ++n) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          from = records_[index].find("\r\n\r\n", from) + 4;
        }
        auto complete = [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return records_[index].find("\r\n\r\n", from) != std::string::npos;
        };
        int wait = static_cast<int>(last->idle.count());
        while (!complete()) {
          const long got = conn.read(buf, sizeof buf, wait);
          if (got <= 0) break;
          record(buf, static_cast<std::size_t>(got));
          wait = kReadWaitMs;
        }
        const Reply& now = reply.next.empty() ? reply : reply.next[std::min(n, reply.next.size() - 1)];
        const std::string& content = now.shared_body ? *now.shared_body : now.body;
        const std::string head = Head(now, content.size());
        answered = complete() && sleep_for(now.delay) && conn.write(head.data(), head.size()) &&
                   (now.raw || write_body(now, content));
        if (answered) tls_after(now);
        last = &now;
      }
    }
    if (answered) {
      // Keep recording until the client hangs up: anything it sends after
      // the first request (a smuggled second one, say) lands in the record.
      conn.finish_writing(reply.close_notify);
      for (;;) {
        const long n = conn.read(buf, sizeof buf, kDrainWaitMs);
        if (n <= 0) break;
        record(buf, static_cast<std::size_t>(n));
      }
    }
  }

  std::lock_guard<std::mutex> lock(mutex_);
  timings_[index].ended = Timing::Clock::now();
  open_.erase(fd);
  ::close(fd);
  ++ended_;
  finished_.push_back(index);
  changed_.notify_all();
}

}  // namespace orvex_test
