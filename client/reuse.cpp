#include "reuse.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tls_library.hpp"
#include "transfer.hpp"

namespace orvex::detail {
namespace {

bool SameText(const std::array<char, 64>& kept, const char* text) noexcept {
  return text != nullptr && std::strncmp(kept.data(), text, kept.size()) == 0;
}

// Copies `text` whole, or leaves `into` empty (matching nothing).
void CopyText(std::array<char, 64>& into, const char* text) noexcept {
  into.fill('\0');
  if (text != nullptr && std::strlen(text) < into.size()) std::strcpy(into.data(), text);
}

}  // namespace

void KeptFree::operator()(Kept* kept) const noexcept {
  std::default_delete<Kept>()(kept);
}

namespace {

// The note in `connections` (const or not) on the connection with `ends`.
template <class Connections>
auto* Find(Connections& connections, const Ends& ends) noexcept {
  const auto found =
      std::find_if(connections.begin(), connections.end(), [&ends](const Notes::Connection& c) {
        return (c.socket != CURL_SOCKET_BAD || c.users > 0) && c.local_port == ends.local_port &&
               c.primary_port == ends.primary_port && SameText(c.local_ip, ends.local_ip) &&
               SameText(c.primary_ip, ends.primary_ip);
      });
  return found == connections.end() ? nullptr : &*found;
}

}  // namespace

const Notes::Connection* Notes::find(const Ends& ends) const noexcept {
  return Find(connections_, ends);
}

// The note on the connection with these ends: its own, or else the oldest
// one's, given these ends and nothing known of them yet.
Notes::Connection& Notes::at(const Ends& ends) noexcept {
  // cppcheck-suppress constVariable ; the slot handed out is written
  Connection* const known = Find(connections_, ends);
  if (known != nullptr) return *known;
  Connection* slot = nullptr;
  const auto free = std::find_if(connections_.begin(), connections_.end(), [](const Connection& c) {
    return c.socket == CURL_SOCKET_BAD && c.users == 0;
  });
  if (free != connections_.end()) {
    slot = &*free;
  } else {
    try {
      slot = &connections_.emplace_back();
    } catch (...) {
      slot = &connections_.at(oldest_);  // no memory: the oldest note gives way
      oldest_ = (oldest_ + 1) % connections_.size();
    }
  }
  Connection& chosen = *slot;
  CopyText(chosen.local_ip, ends.local_ip);
  CopyText(chosen.primary_ip, ends.primary_ip);
  chosen.local_port = ends.local_port;
  chosen.primary_port = ends.primary_port;
  chosen.socket = CURL_SOCKET_BAD;
  chosen.version = 0;
  chosen.users = 0;
  chosen.user = nullptr;
  chosen.serial = ++serials_;
  return chosen;
}

void Notes::kept(const Ends& ends, curl_socket_t socket, long version) noexcept {
  Connection& slot = at(ends);
  slot.socket = socket;
  slot.version = version;
  slot.user = nullptr;
}

Notes::Use Notes::use(CURL* user, const Ends& ends) noexcept {
  Connection& slot = at(ends);
  ++slot.users;
  slot.user = user;
  return Use{static_cast<std::size_t>(&slot - connections_.data()), slot.serial};
}

void Notes::release(const CURL* user, Use use) noexcept {
  if (use.serial == 0 || use.slot >= connections_.size()) return;
  Connection& slot = connections_[use.slot];
  if (slot.serial != use.serial || slot.users == 0) return;
  --slot.users;
  if (slot.user == user) slot.user = nullptr;
}

void Notes::closed(curl_socket_t socket) noexcept {
  std::replace_if(
      connections_.begin(), connections_.end(), [socket](const Connection& c) { return c.socket == socket; },
      Connection{});
}

// Made ahead, so that a perform's notes need no allocation as it runs.
void Notes::widen(std::size_t n) noexcept {
  if (n <= connections_.size()) return;
  try {
    connections_.resize(n);
  } catch (...) {
    // the room is made as connections come, or an unknown connection is
    // taken for stale: it costs a new one, never a get
  }
}

int ClosedSocket(void* pool, curl_socket_t socket) noexcept {
  static_cast<Pool*>(pool)->notes.closed(socket);
  return ::close(socket);
}

void Note(Notes& notes, CURL* easy) noexcept {
  curl_socket_t socket = CURL_SOCKET_BAD;  // the last connection's, while libcurl keeps it
  char* local_ip = nullptr;
  char* primary_ip = nullptr;
  long local_port = -1;
  long primary_port = -1;
  long version = 0;
  const bool kept = curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
                    socket != CURL_SOCKET_BAD &&
                    curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &local_ip) == CURLE_OK &&
                    curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port) == CURLE_OK &&
                    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &primary_ip) == CURLE_OK &&
                    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &primary_port) == CURLE_OK &&
                    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK;
  if (kept) notes.kept(Ends{local_ip, local_port, primary_ip, primary_port}, socket, version);
}

// libcurl itself drops a kept connection only when it has ended; bytes that
// wait there (a second response nobody asked for) would be read as the next
// get's answer.
bool Unasked(Notes& notes, CURL* easy, const Ends& ends) noexcept {
  long made = 0;
  if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &made) != CURLE_OK || made > 0) {
    return false;  // a connection of this get's own
  }
  const Notes::Connection* known = notes.find(ends);
  if (known != nullptr && known->user != nullptr && known->user != easy) {
    // A batch's get on it: when libcurl has ended that get (it has a kept
    // connection to tell of then), the note is brought up to date; while it
    // runs, libcurl shares the connection only because it multiplexes.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(known->user, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
        socket == CURL_SOCKET_BAD) {
      return false;
    }
    Note(notes, known->user);
    known = notes.find(ends);
  }
  if (known == nullptr) return true;
  // HTTP/2's frames between requests are libcurl's.
  if (known->multiplexed()) return false;
  curl_tlssessioninfo* tls = nullptr;
  const bool secured = curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
                       tls->internals != nullptr;
  pollfd socket{known->socket, POLLIN, 0};
  if (::poll(&socket, 1, 0) != 0) {
    // Readable, ended or failed; only readable with TLS records that carry
    // no data leaves it clean.
    if (!secured || socket.revents != POLLIN || !tls::OnlyRecordsWithoutData(*tls, known->socket))
      return true;
  }
  return secured && tls::HoldsBytes(*tls);
}

namespace {

// libcurl's own new-session callback, the same for every context.
std::atomic<tls::NewSession>& LibcurlNewSession() noexcept {
  static std::atomic<tls::NewSession> callback{nullptr};
  return callback;
}

// OpenSSL hands each new session to libcurl through a callback of its TLS
// context, libcurl's cache's only way in: this stands in front of it.
int GuardedNewSession(void* ssl, void* session) noexcept {
  const tls::OpenSslSessions& ossl = tls::OpenSsl();
  auto* const pool = static_cast<Pool*>(ossl.get_data(ossl.ctx_of(ssl), 0));
  const tls::NewSession store = LibcurlNewSession().load();
  if (tls::ReadingAside()) return 0;  // a late ticket, read by the stale check: OpenSSL frees it
  if (pool == nullptr || store == nullptr || pool->session_lost) return 0;
  const int stored = store(ssl, session);
  // Nothing stored: for want of memory, most likely; then never again.
  if (stored == 0) pool->session_lost = true;
  return stored;
}

}  // namespace

bool GuardsSessions() noexcept {
  return tls::OpenSsl().whole();
}

// Called after libcurl has set its own new-session callback: ties the
// context to the pool, whose connections' owner outlives the context.
CURLcode GuardSessions(CURL* /*easy*/, void* ctx, void* pool) noexcept {
  const tls::OpenSslSessions& ossl = tls::OpenSsl();
  const tls::NewSession own = ossl.get_new_cb(ctx);
  if (own == nullptr) return CURLE_OK;  // no session cache on this connection
  if (own != &GuardedNewSession) LibcurlNewSession() = own;
  if (ossl.set_data(ctx, 0, pool) != 1) return CURLE_OUT_OF_MEMORY;
  ossl.set_new_cb(ctx, &GuardedNewSession);
  return CURLE_OK;
}

// It has no lock callbacks: libcurl locks a share only through them, to keep
// threads apart, and a share is used only by the gets of one object, one
// thread at a time, never two at once.
CURLcode Keep(std::unique_ptr<Kept, KeptFree>& kept) noexcept {
  if (kept != nullptr) return CURLE_OK;
  std::unique_ptr<Kept, KeptFree> made;
  try {
    made.reset(std::make_unique<Kept>().release());
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
  made->share.reset(curl_share_init());
  if (made->share == nullptr) return CURLE_OUT_OF_MEMORY;
  for (const curl_lock_data data : {CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    const CURLSHcode code = curl_share_setopt(made->share.get(), CURLSHOPT_SHARE, data);
    if (code != CURLSHE_OK) return FromShare(code);
  }
  kept = std::move(made);
  return CURLE_OK;
}

namespace {

// Runs `easy` on `multi` to its end, as curl_easy_perform would, and notes
// its connection before it leaves. No poll waits past the stall limit's
// deadline; when that has run out, the transfer ends there.
CURLcode Drive(CURLM* multi, CURL* easy, Transfer& transfer) noexcept {
  CURLMcode code = curl_multi_add_handle(multi, easy);
  if (code != CURLM_OK) return FromMulti(code);
  CURLcode result = CURLE_OK;
  for (bool done = false; !done && code == CURLM_OK;) {
    int running = 0;
    code = curl_multi_poll(multi, nullptr, 0, transfer.wait(Transfer::Clock::now(), 1000), nullptr);
    if (code == CURLM_OK) code = curl_multi_perform(multi, &running);
    if (code == CURLM_OK && running == 0) {
      int left = 0;
      if (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
        result = message->data.result;  // NOLINT(cppcoreguidelines-pro-type-union-access): libcurl's C union
        done = true;
      }
    }
    if (!done && code == CURLM_OK) {
      const auto now = Transfer::Clock::now();
      transfer.look(now);
      if (transfer.stalled(now)) {
        result = CURLE_OPERATION_TIMEDOUT;
        done = true;
      }
    }
  }
  if (code != CURLM_OK) result = FromMulti(code);
  transfer.done(easy);
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

// The multi handle is made by the first get, so that it never lacks the easy
// handle's settings its connection cache takes (CURLOPT_NOSIGNAL among them).
CURLcode Perform(Kept& kept, CURL* easy, Transfer& transfer) noexcept {
  if (kept.multi == nullptr) kept.multi.reset(curl_multi_init());
  if (kept.multi == nullptr) return CURLE_OUT_OF_MEMORY;
  return Drive(kept.multi.get(), easy, transfer);
}

// libcurl hands the easy handle's CURLOPT_NOSIGNAL to the handle that closes
// this multi handle's connections as the handle is added.
CURLcode PerformWatched(CURL* easy, Transfer& transfer) noexcept {
  const MultiPtr multi(curl_multi_init());
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  return Drive(multi.get(), easy, transfer);
}

}  // namespace orvex::detail
