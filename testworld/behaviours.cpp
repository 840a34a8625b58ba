/*
 * Maps behaviour names to the ways a test server can differ: who serves, which certificate it
 * shows, how the host resolves, and a function that edits the reply. A caller finds a row by name
 * and hands its function a plain reply with a connection number; the function changes fields of
 * that reply and sends nothing itself. The table is built once and then only read, so rows keep no
 * state between connections.
 */
#include "behaviours.hpp"

#include <chrono>

#include "world.hpp"

namespace orvex_test {
namespace {

using Action = Reply::Action;
using Serving = Behaviour::Serving;
using Shown = Behaviour::Shown;
using Naming = Behaviour::Naming;
using std::chrono::milliseconds;

// Leaves the reply as it came. Rows whose difference lies in the server, certificate or name
// lookup use it too, so no row has a null function pointer.
void Plain(Reply& /*reply*/, std::size_t /*connection*/) {}

// Each answer on a kept connection followed by a second response that no
// request asked for, `after` later (0: in the same write as the body).
template <int after>
void Stale(Reply& r, std::size_t /*connection*/) {
  // Kept open so that the client may reuse the connection and meet the unasked bytes there.
  r.keepalive = true;
  // The Content-Length of 5 counts the bytes of kStaleBody, so the two have to change together.
  r.unasked = std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Stale: 1\r\n\r\n") + kStaleBody;
  // The time is a template argument because the table holds plain function pointers of one
  // signature: Stale<100> and Stale<0> are two such functions.
  r.unasked_after = milliseconds(after);
}

// The last connection the program opens is answered first, the first last:
// each body arrives well inside the limit, sanitizers and load included.
void OutOfOrder(Reply& r, std::size_t connection) {
  const auto tasks = static_cast<std::size_t>(Target().tasks);
  r.body = OutOfOrderBody(connection);
  // With 4 tasks, connections 0, 1, 2 and 3 get 90, 60, 30 and 0 ms on top of the delay already
  // set. The check guards an unsigned subtraction: for connection 4 it would wrap round to a huge
  // number. Connections past the task count keep their delay unchanged.
  if (connection < tasks) r.delay += milliseconds(30 * static_cast<long>(tasks - 1 - connection));
}

}  // namespace

const std::vector<Behaviour>& Behaviours() {
  // Built on the first call and never changed after, so pointers to its rows stay valid until the
  // program exits. The lambdas capture nothing, which lets them convert to the function pointer in
  // each row.
  static const std::vector<Behaviour> table = {
      {"answer", "200 and the body on every connection", Serving::kBuiltIn, Shown::kRightName, Naming::kHosts,
       Plain},
      {"tls12", "200 and the body over TLS 1.2 at most", Serving::kBuiltIn, Shown::kRightName, Naming::kHosts,
       [](Reply& r, std::size_t) { r.tls12 = true; }},
      {"keep-alive", "200 and the body, each connection kept open for more requests", Serving::kBuiltIn,
       Shown::kRightName, Naming::kHosts, [](Reply& r, std::size_t) { r.keepalive = true; }},
      {"ticket-after", "keep-alive, each answer followed by a TLS 1.3 session ticket", Serving::kBuiltIn,
       Shown::kRightName, Naming::kHosts,
       [](Reply& r, std::size_t) {
         r.keepalive = true;
         r.tls_after = Reply::TlsAfter::kTicket;
       }},
      {"key-update-after", "keep-alive, each answer followed by a TLS 1.3 KeyUpdate", Serving::kBuiltIn,
       Shown::kRightName, Naming::kHosts,
       [](Reply& r, std::size_t) {
         r.keepalive = true;
         r.tls_after = Reply::TlsAfter::kKeyUpdate;
       }},
      {"key-update-asked-after",
       "keep-alive, each answer followed by a TLS 1.3 KeyUpdate that asks for one back", Serving::kBuiltIn,
       Shown::kRightName, Naming::kHosts,
       [](Reply& r, std::size_t) {
         r.keepalive = true;
         r.tls_after = Reply::TlsAfter::kKeyUpdateAsked;
       }},
      {"ticket-then-stale", "keep-alive, each answer followed by a TLS 1.3 session ticket, then as \"stale\"",
       Serving::kBuiltIn, Shown::kRightName, Naming::kHosts,
       [](Reply& r, std::size_t connection) {
         // Sets keep-alive and the late response; the ticket goes into a separate field, so
         // neither setting overwrites the other.
         Stale<100>(r, connection);
         r.tls_after = Reply::TlsAfter::kTicket;
       }},
      {"stale", "keep-alive, each answer followed 100 ms later by a second response nobody asked for",
       Serving::kBuiltIn, Shown::kRightName, Naming::kHosts, Stale<100>},
      {"stale-in-record", "keep-alive, that second response written with the body, in its TLS record",
       Serving::kBuiltIn, Shown::kRightName, Naming::kHosts, Stale<0>},
      {"stall", "accepts the connection, then nothing: no read, no TLS", Serving::kBuiltIn, Shown::kRightName,
       Naming::kHosts, [](Reply& r, std::size_t) { r.action = Action::kStall; }},
      {"handshake-stall", "reads the TLS hello, sends half of its answer, then nothing", Serving::kBuiltIn,
       Shown::kRightName, Naming::kHosts, [](Reply& r, std::size_t) { r.action = Action::kHandshakeStall; }},
      {"silent", "reads the request and never answers", Serving::kBuiltIn, Shown::kRightName, Naming::kHosts,
       [](Reply& r, std::size_t) { r.action = Action::kSilent; }},
      {"drip", "the body in 2-byte pieces, 100 ms apart", Serving::kBuiltIn, Shown::kRightName,
       Naming::kHosts,
       [](Reply& r, std::size_t) {
         // A 20-byte body goes out as 10 pieces and takes about a second, with data still arriving
         // all the while.
         r.piece = 2;
         r.gap = milliseconds(100);
       }},
      {"reset", "resets the connection after 10 bytes of the body", Serving::kBuiltIn, Shown::kRightName,
       Naming::kHosts,
       [](Reply& r, std::size_t) {
         r.action = Action::kReset;
         r.reset_after = 10;
       }},
      {"no-close-notify", "the body with no length, ended by a TCP close without TLS close_notify",
       Serving::kBuiltIn, Shown::kRightName, Naming::kHosts,
       [](Reply& r, std::size_t) {
         // With no Content-Length, the end of the connection ends the body, so without
         // close_notify the client cannot tell a whole body from one cut short. The text copies
         // the reply's body, which therefore has to be set before this runs.
         r.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + r.body;
         r.close_notify = false;
       }},
      {"redirect", "302 to /elsewhere, with the body", Serving::kBuiltIn, Shown::kRightName, Naming::kHosts,
       [](Reply& r, std::size_t) {
         r.status = 302;
         // Appended, so header lines set earlier survive; each line brings its own CRLF.
         r.headers += "Location: /elsewhere\r\n";
       }},
      {"server-error", "500 with the body", Serving::kBuiltIn, Shown::kRightName, Naming::kHosts,
       [](Reply& r, std::size_t) { r.status = 500; }},
      {"out-of-order", "connection i gets \"body of connection i\", the last one opened first",
       Serving::kBuiltIn, Shown::kRightName, Naming::kHosts, OutOfOrder},
      {"other-name", "answers with a certificate for another name", Serving::kBuiltIn, Shown::kOtherName,
       Naming::kHosts, Plain},
      {"untrusted-ca", "answers with a certificate from a CA nobody trusts", Serving::kBuiltIn,
       Shown::kUntrustedCa, Naming::kHosts, Plain},
      {"dns-blackhole", "the host is not in /etc/hosts and the DNS server never answers", Serving::kBuiltIn,
       Shown::kRightName, Naming::kDnsBlackhole, Plain},
      {"nginx", "nginx serves the body over HTTP/2", Serving::kNginx, Shown::kRightName, Naming::kHosts,
       Plain},
      {"nginx-idle-close", "nginx over HTTP/2, ending a connection idle for 1 s (GOAWAY, then the close)",
       Serving::kNginxIdleClose, Shown::kRightName, Naming::kHosts, Plain},
      {"none", "no server: the names and the CA trust only", Serving::kNone, Shown::kRightName,
       Naming::kHosts, Plain},
  };
  return table;
}

const Behaviour* FindBehaviour(const std::string& name) {
  for (const auto& b : Behaviours()) {
    // Compares text, not pointers, as one side is a std::string; the match is exact and
    // case-sensitive. The result points into the static table, so the caller must not free it.
    if (name == b.name) return &b;
  }
  return nullptr;
}

// Public, so that a check can compute the text it expects, such as "body of connection 2" for 2.
std::string OutOfOrderBody(std::size_t connection) {
  return "body of connection " + std::to_string(connection);
}

}  // namespace orvex_test
