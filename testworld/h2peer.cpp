/*
 * Runs a small HTTP/2 server over TLS on a loopback port, which answers requests with a fixed body
 * and then, after a set wait, sends a PING or WINDOW_UPDATE that belongs to no request. The
 * constructor listens and starts an accepting thread, which gives each connection a worker of its
 * own that reads frames in order and replies. One mutex guards the counters and the list of
 * workers, and a stop flag checked in the loops lets the destructor join the threads.
 */
#include "h2peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include "files.hpp"

namespace orvex_test {
namespace {

constexpr int kWaitMs = 5000;  // for the client's next bytes

constexpr std::uint8_t kData = 0x0;
constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kSettings = 0x4;
constexpr std::uint8_t kPing = 0x6;
constexpr std::uint8_t kGoaway = 0x7;
constexpr std::uint8_t kWindowUpdate = 0x8;
constexpr std::uint8_t kEndStream = 0x1;
// The same bit as kEndStream: the meaning of a flag depends on the frame type it comes with.
constexpr std::uint8_t kAck = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;

// Puts nine big-endian header bytes before the payload: 24-bit length, type, flags, 32-bit stream.
// An empty SETTINGS acknowledgement becomes 00 00 00 04 01 00 00 00 00. The payload has to be
// shorter than 2^24 bytes to fit the length.
std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  const std::size_t n = payload.size();
  std::string f = {
      static_cast<char>(n >> 16U),      static_cast<char>(n >> 8U),      static_cast<char>(n),
      static_cast<char>(type),          static_cast<char>(flags),        static_cast<char>(stream >> 24U),
      static_cast<char>(stream >> 16U), static_cast<char>(stream >> 8U), static_cast<char>(stream)};
  return f + payload;
}

int SelectH2(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void* /*arg*/) {
  // The client's list is length-prefixed names, so each step skips a length byte and its name:
  // past "http/1.1", i grows by 9.
  for (unsigned int i = 0; i < inlen; i += 1U + in[i]) {
    if (in[i] == 2 && i + 2 < inlen && in[i + 1] == 'h' && in[i + 2] == '2') {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // A client whose list lacks h2 fails the handshake instead of falling back to HTTP/1.1.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Reads exactly `size` bytes, waiting at most `wait_ms` for each piece.
bool ReadExactly(SSL* ssl, int fd, char* into, std::size_t size, int wait_ms, const std::atomic<bool>& stop) {
  while (size > 0 && !stop) {
    // Bytes OpenSSL has already decrypted do not make the socket readable, so polling for them
    // would wait for nothing.
    if (SSL_pending(ssl) == 0) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0) return false;
      if (ready == 0) {
        // Idle time adds up over the whole call and arriving bytes do not refill it: 5000 ms
        // allows 50 empty polls. The short polls also let a stop be noticed within about 100 ms.
        wait_ms -= 100;
        if (wait_ms <= 0) return false;
        continue;
      }
    }
    const int n = SSL_read(ssl, into, static_cast<int>(size));
    if (n <= 0) {
      const int err = SSL_get_error(ssl, n);
      // The socket was readable but held no complete application data, so the loop polls again.
      if (err == SSL_ERROR_WANT_READ) continue;
      return false;
    }
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return size == 0;
}

// The socket blocks and partial writes are not enabled, so a short count means failure. Callers
// pass whole frames, which are never empty.
bool WriteAll(SSL* ssl, const std::string& bytes) {
  return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

}  // namespace

H2Peer::H2Peer(const TlsFiles& tls, Between between, std::string body, std::chrono::milliseconds after)
    : between_(between), body_(std::move(body)), after_(after) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, tls.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The destructor does not run when a constructor throws, so each failing path frees what it
    // holds.
    SSL_CTX_free(ctx);
    throw std::runtime_error("cannot load the TLS certificate or key");
  }
  SSL_CTX_set_alpn_select_cb(ctx, &SelectH2, nullptr);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (listener_ >= 0) ::close(listener_);
    SSL_CTX_free(ctx);
    throw SystemError("the HTTP/2 peer's listener");
  }
  // The address was bound with port 0, so the system chose a free port, and getsockname has filled
  // it in.
  port_ = ntohs(a.sin_port);
  // Started last, once the listener and context it uses are ready and nothing after it can throw.
  acceptor_ = std::thread([this] { accept_loop(); });
}

H2Peer::~H2Peer() {
  stopping_ = true;
  // The acceptor goes first because it alone adds to workers_; after that the list can be walked
  // without the lock. The listener and context are released once no thread uses them.
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::size_t H2Peer::accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

std::size_t H2Peer::answered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answered_;
}

std::size_t H2Peer::sent_between() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_between_;
}

void H2Peer::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms limit lets the loop see the stop flag when no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the TLS handshake, so connections that fail it are included.
    ++accepted_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// The client's preface and frames, one at a time; each request's HEADERS
// answered at once, then the frame between requests once it has waited.
void H2Peer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  // Five seconds, for the handshake above all: SSL_accept reads without the polling that
  // ReadExactly does.
  const timeval limit{kWaitMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    char preface[24];
    bool open = ReadExactly(ssl, fd, preface, sizeof preface, kWaitMs, stopping_) &&
                std::memcmp(preface, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", sizeof preface) == 0 &&
                WriteAll(ssl, Frame(kSettings, 0, 0, ""));
    while (open && !stopping_) {
      char head[9];
      if (!ReadExactly(ssl, fd, head, sizeof head, kWaitMs, stopping_)) break;
      const auto byte = [&](int i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i]));
      };
      const std::size_t size = (byte(0) << 16U) | (byte(1) << 8U) | byte(2);
      const std::uint8_t type = head[3];
      const std::uint8_t flags = head[4];
      // The top bit is reserved and is masked off, leaving a 31-bit stream number.
      const std::uint32_t stream = ((byte(5) & 0x7FU) << 24U) | (byte(6) << 16U) | (byte(7) << 8U) | byte(8);
      std::string payload(size, '\0');
      // The payload is read even for frame types ignored below, or the next header would be read
      // from the middle of this frame.
      if (size > 0 && !ReadExactly(ssl, fd, payload.data(), size, kWaitMs, stopping_)) break;
      // Acknowledgements get no answer, since an acknowledgement must not itself be acknowledged.
      if (type == kSettings && (flags & kAck) == 0) {
        open = WriteAll(ssl, Frame(kSettings, kAck, 0, ""));
      } else if (type == kGoaway) {
        break;
      } else if (type == kHeaders) {
        // ":status: 200" is entry 8 of HPACK's static table.
        open = WriteAll(
            ssl, Frame(kHeaders, kEndHeaders, stream, "\x88") + Frame(kData, kEndStream, stream, body_));
        {
          // Counted before the wait, so answered() can run ahead of sent_between().
          std::lock_guard<std::mutex> lock(mutex_);
          ++answered_;
        }
        // Sleeps in 10 ms steps so that a stop cuts it short. Nothing is read meanwhile: a request
        // arriving now is answered after the extra frame.
        for (auto waited = std::chrono::milliseconds(0); open && waited < after_ && !stopping_;
             waited += std::chrono::milliseconds(10)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A PING carries exactly 8 bytes. The window increment is 0x1000, 4096 bytes, on stream 0,
        // the whole connection; its zero bytes are why the length is given.
        const std::string frame = between_ == Between::kPing
                                      ? Frame(kPing, 0, 0, std::string("orvex-h2", 8))
                                      : Frame(kWindowUpdate, 0, 0, std::string("\x00\x00\x10\x00", 4));
        if (open && WriteAll(ssl, frame)) {
          std::lock_guard<std::mutex> lock(mutex_);
          ++sent_between_;
        }
      }
    }
  }
  // SSL_free leaves a descriptor set with SSL_set_fd open, so it is closed separately.
  if (ssl != nullptr) SSL_free(ssl);
  ERR_clear_error();
  ::close(fd);
}

}  // namespace orvex_test
