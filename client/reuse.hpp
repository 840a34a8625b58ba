// What lets a get run on a connection an earlier get left open: notes on
// those connections, by which a get handed one knows whether bytes nobody
// asked for wait there; the guard on the TLS sessions kept for new ones; and
// what a client's reuse keeps between its gets. A batch keeps connections of
// its own, noted the same way. Private to the client; not installed.

#ifndef ORVEX_CLIENT_REUSE_HPP
#define ORVEX_CLIENT_REUSE_HPP

#include <orvex/curl.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "handles.hpp"

namespace orvex::detail {

class Transfer;

// A connection's two ends, as libcurl names them (CURLINFO_LOCAL_IP ...):
// the one thing that tells a kept connection from another.
struct Ends {
  const char* local_ip = nullptr;
  long local_port = -1;
  const char* primary_ip = nullptr;
  long primary_port = -1;
};

// Notes on the connections libcurl keeps, as the gets that used them saw
// them: plain data, written when a get ends, read when a later get is
// handed one, and dropped when libcurl closes the connection's socket
// (ClosedSocket, below), so that they know every connection libcurl keeps
// and no other. A new connection takes a note's room that a closed one
// left, or more room; only when memory runs out does the oldest note give
// way, and its connection then counts as unknown (stale) to the next get.
class Notes {
 public:
  struct Connection {
    std::array<char, 64> local_ip{};
    std::array<char, 64> primary_ip{};
    long local_port = -1;
    long primary_port = -1;
    curl_socket_t socket = CURL_SOCKET_BAD;  // while libcurl keeps it
    long version = 0;                        // CURL_HTTP_VERSION_*
    // A batch's: how many gets run on it whose end is not noted yet, over
    // HTTP/2 several at once and ending in any order (the note stays while
    // any does, though none has left it kept yet), and the latest of them,
    // until it ends or the connection is kept.
    std::size_t users = 0;
    CURL* user = nullptr;
    std::uint64_t serial = 0;  // which connection the note is on (0: none)
    // Speaks HTTP/2, as a get that left it kept saw, or batch gets run on it
    // though none has left it kept (the latest ended while another ran).
    [[nodiscard]] bool multiplexed() const noexcept {
      return version >= CURL_HTTP_VERSION_2_0 || (socket == CURL_SOCKET_BAD && users > 0);
    }
  };
  // The note a get that use() named runs on, to release it by.
  struct Use {
    std::size_t slot = 0;
    std::uint64_t serial = 0;  // 0: none
  };

  // Room for 8. Throws std::bad_alloc.
  Notes() = default;

  // The note on the connection with these ends, or null.
  [[nodiscard]] const Connection* find(const Ends& ends) const noexcept;
  // Notes that the connection with these ends is kept, on `socket`,
  // speaking `version`, by the last get that ran on it.
  void kept(const Ends& ends, curl_socket_t socket, long version) noexcept;
  // Notes that `user` runs on the connection with these ends.
  Use use(CURL* user, const Ends& ends) noexcept;
  // Notes that `user` runs on the connection `use` names no more (nothing
  // when that connection has gone since).
  void release(const CURL* user, Use use) noexcept;
  // Forgets the connection on `socket`, which libcurl is closing.
  void closed(curl_socket_t socket) noexcept;
  // Room for notes on `n` connections; fewer when memory runs out.
  void widen(std::size_t n) noexcept;
  [[nodiscard]] std::size_t room() const noexcept { return connections_.size(); }

 private:
  Connection& at(const Ends& ends) noexcept;

  std::vector<Connection> connections_ = std::vector<Connection>(8);
  std::size_t oldest_ = 0;
  std::uint64_t serials_ = 0;
};

// Notes what `easy`, ending, leaves: the connection it used, if libcurl
// keeps it. While `easy` is still in its multi handle (curl_easy_perform
// removes it too soon).
void Note(Notes& notes, CURL* easy) noexcept;

// Whether the connection with `ends` that libcurl hands `easy` is one kept
// from an earlier get with bytes waiting that no request asked for: on its
// socket, held by the TLS library, or its end. An HTTP/1.x connection only:
// HTTP/2's frames between requests are libcurl's. A kept connection the
// notes do not know counts as such.
bool Unasked(Notes& notes, CURL* easy, const Ends& ends) noexcept;

// What the connections a get may be handed are known by: the notes, and the
// TLS-session guard's mark (below). A batch has one; a reusing client one
// in what it keeps.
struct Pool {
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  Pool(Pool&&) = delete;
  Pool& operator=(Pool&&) = delete;
  ~Pool() = default;

  // libcurl 7.88 frees a block twice when, having failed to store a TLS
  // session for want of memory, it stores the next one: the name it freed
  // stays in the cache's slot. Once a store has failed, no other is made,
  // and the get that saw it drops all that is kept.
  std::atomic<bool> session_lost{false};
  Notes notes;
};

// libcurl's CURLOPT_CLOSESOCKETFUNCTION, with the Pool as its data: closes
// `socket` and forgets the note on it. libcurl calls the function of the
// handle that made a connection whenever it closes it, from its cache too,
// so the Pool must outlive every handle and multi handle that can hold one.
int ClosedSocket(void* pool, curl_socket_t socket) noexcept;

// libcurl's CURLOPT_SSL_CTX_FUNCTION on the OpenSSL flavour, with the Pool
// as its data: stands in front of libcurl's own new-session callback, so
// that after one failed store no other is made (see Pool). Where OpenSSL
// lacks a function it needs, the get keeps no sessions instead
// (GuardsSessions() is false).
CURLcode GuardSessions(CURL* easy, void* ctx, void* pool) noexcept;
bool GuardsSessions() noexcept;

// What a client's reuse keeps from one get to the next.
struct Kept : Pool {
  Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  Kept(Kept&&) = delete;
  Kept& operator=(Kept&&) = delete;
  ~Kept() {
    // Closes the connections while the rest is still here.
    multi.reset();
    share.reset();
  }

  // Runs each get's easy handle as curl_easy_perform would, without making
  // and ending a multi handle every time (a third of a reused get's work),
  // and holds the open connections in its cache. Not the share: libcurl
  // hands the settings of each easy handle it runs (CURLOPT_NOSIGNAL among
  // them) to the handle that closes the connections of the cache in use,
  // and the multi handle's own would be left with the defaults, touching
  // SIGPIPE's disposition when the multi handle ends.
  MultiPtr multi;
  // The TLS sessions and the DNS cache.
  SharePtr share;
};

// Makes what a reusing client keeps, unless `kept` holds it already: the
// share of TLS sessions and DNS cache (the multi handle comes with the first
// get that runs on it). A part of the share libcurl refuses gives its code,
// and nothing is kept.
CURLcode Keep(std::unique_ptr<Kept, KeptFree>& kept) noexcept;

// curl_easy_perform, on the multi handle that `kept` holds from one get to
// the next; notes the connection before the handle leaves it. Keeps the
// transfer's stall limit.
CURLcode Perform(Kept& kept, CURL* easy, Transfer& transfer) noexcept;

// curl_easy_perform for a get with a stall limit and no kept connections, on
// a multi handle of its own: curl_easy_perform's own loop wakes only as
// libcurl's timers say, up to a second late for the limit.
CURLcode PerformWatched(CURL* easy, Transfer& transfer) noexcept;

}  // namespace orvex::detail

#endif  // ORVEX_CLIENT_REUSE_HPP
