// orvex::Curl: a small HTTP GET client on libcurl. An object holds request
// settings (time limit, header lines, user agent, body cap, sink, reuse) and
// makes one GET per call of `get`, on the calling thread; it then holds that
// get's outcome (lastresult, laststatus, lasterror, lastheaders, lastbody)
// until the next. Many gets at once, with the same objects, go through
// orvex::Batch (<orvex/batch.hpp>).
//
//   orvex::Curl client;
//   client.timeout(600).header("Accept", "application/json");
//   const std::string body = client.get("https://example.org/users/2");
//   if (client.lastresult() != CURLE_OK) {
//     std::cerr << client.lasterror() << '\n';  // the body: empty or cut short
//   } else if (client.laststatus() != 200) {
//     std::cerr << "HTTP " << client.laststatus() << '\n';  // the body: the error page
//   }
//
// What a caller must know:
// - Failure is silent: `get` throws for no network or HTTP failure; it
//   returns what arrived and records libcurl's code. An HTTP error status is
//   no failure.
// - Settings persist across gets until changed; each get runs on a fresh
//   libcurl handle, so nothing else carries over. A get that failed on a
//   kept connection before any byte of the response (an HTTP/2 stream left
//   behind by a GOAWAY, say) is made once more, within its time limit.
// - A response head over 300 KiB ends the get with CURLE_RECV_ERROR,
//   whatever libcurl's own cap.
// - Only http:// and https:// URLs are fetched; redirects are followed only
//   as follow() says. Header input that could change the request's shape is
//   refused.
// - Certificates are checked against the system's CAs, trusted exactly as
//   libcurl trusts them (README: "CA certificates").
// - One thread at a time per object; distinct objects may run at once. No
//   get touches a signal's disposition.
// - The object owns all it holds; `get` returns the caller's own copy. Only
//   lastheaders() and lastbody() refer into the object, until its next get,
//   or until it is assigned to, moved from or destroyed.
// - libcurl reads the environment (proxies, SSLKEYLOGFILE: README,
//   "Environment").

#ifndef ORVEX_CURL_HPP
#define ORVEX_CURL_HPP

// The release, read by the build too: one place for the version number.
#define ORVEX_VERSION_MAJOR 0
#define ORVEX_VERSION_MINOR 1
#define ORVEX_VERSION_PATCH 0
#define ORVEX_VERSION "0.1.0"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

namespace detail {
class Transfer;
struct Queued;  // a client's place in a batch, while its get is queued there
struct Kept;    // what reuse keeps: the share handle, and what is known of its connections
struct KeptFree {
  void operator()(Kept* kept) const noexcept;
};
}  // namespace detail

class Curl {
 public:
  // No time limit, no header lines, no user agent, no body cap, no reuse;
  // lastresult() is CURLE_OK.
  Curl() noexcept = default;
  ~Curl();

  // A copy owns a header list of its own and starts with no kept connection
  // (it opens its own). Throws std::bad_alloc when memory runs out; then
  // nothing is left allocated, and an assigned-to object is unchanged.
  Curl(const Curl& other);
  Curl& operator=(const Curl& other);
  // The source is left as a new object would be; a kept connection moves
  // with the rest.
  Curl(Curl&& other) noexcept;
  Curl& operator=(Curl&& other) noexcept;

  // Limits each later get, name lookup, connection and TLS included, to
  // `milliseconds`; 0 or less: no limit of orvex's own. Returns the object.
  Curl& timeout(std::int64_t milliseconds) noexcept;

  // Makes one GET of `url`, blocking until it ends or its time limit runs
  // out, and returns a copy of the body, every byte as received (NUL
  // included); on failure, what arrived before it, often nothing, with
  // lastresult() saying why. Nothing is sent when a setting cannot be
  // applied: a URL holding a NUL (CURLE_URL_MALFORMAT), an option libcurl
  // refuses (its code: a user agent over 8,000,000 bytes gives
  // CURLE_BAD_FUNCTION_ARGUMENT), a request head over libcurl's 1 MiB
  // (CURLE_OUT_OF_MEMORY). Throws std::bad_alloc when the copy cannot be
  // made, and rethrows what a sink threw; either way the outcome is recorded
  // first.
  std::string get(const std::string& url);

  // The body of the last get, made by `get` or by a batch; empty when that
  // get handed its body to a sink.
  [[nodiscard]] const std::string& lastbody() const noexcept { return body; }

  // Has every later get hand each piece of the body to `piece` as it
  // arrives instead of keeping it. A cap counts the bytes handed over: the
  // piece that would pass it is cut to fit, and then the get ends with
  // CURLE_FILESIZE_EXCEEDED; no empty piece is ever handed over. `false`
  // ends the get with CURLE_WRITE_ERROR. An exception ends it the same way,
  // never passing through libcurl, and comes back out of `get` (or the
  // batch's `perform`). The sink may change the client's sink, even clear
  // it: the running get keeps the one it began with to its end. A copy of
  // the object copies the callable. Throws std::bad_alloc when it cannot be
  // stored; the object is then unchanged. Returns the object.
  // Example:
  //   std::ofstream out("big.iso", std::ios::binary);
  //   client.sink([&](std::string_view piece) { return bool(out.write(piece.data(), piece.size())); });
  Curl& sink(std::function<bool(std::string_view piece)> piece);
  // Keeps the body in memory again from the next get on. Returns the object.
  Curl& clearsink() noexcept;

  // While on, the object keeps its connections, TLS sessions and DNS cache
  // between gets, so the next get to the same host reuses the open
  // connection (HTTP/1.1 keep-alive or HTTP/2) or resumes TLS on a new one.
  // Bytes that wait on a kept HTTP/1.x connection before a request is sent
  // never answer it: the get goes out on a new connection. TLS 1.3 records
  // with no data in them (session tickets, a KeyUpdate) leave it kept. Off, the
  // default, closes the kept connections. Returns the object.
  Curl& reuse(bool on) noexcept;

  // Caps the body at `bytes`; 0, the default, is no cap. A longer response
  // ends the get at once with CURLE_FILESIZE_EXCEEDED, the body holding its
  // first `bytes` bytes (none when a Content-Length says it will not fit).
  // Returns the object.
  Curl& maxbody(std::size_t bytes) noexcept;

  // Limits of their own within the time limit, for every later get; each
  // returns the object. 0 or less: none (the default).
  //
  // Limits setting up each connection (name lookup, TCP and the TLS
  // handshake) to `milliseconds`; past it the get ends with
  // CURLE_OPERATION_TIMEDOUT. A reused connection is not set up again.
  Curl& connecttimeout(std::int64_t milliseconds) noexcept;
  // Once the request is sent, ends the get when no byte of the response
  // (head or body) has come for `milliseconds`: CURLE_OPERATION_TIMEDOUT,
  // keeping what arrived. A body that keeps coming, in gaps shorter than
  // that, is never cut by it, however long it takes. Example: a large
  // download that may take minutes but must not hang:
  //   client.stalltimeout(5000).get(url);
  // A batch's gets keep both limits: its poll never waits past the soonest
  // stall deadline of its running gets.
  Curl& stalltimeout(std::int64_t milliseconds) noexcept;

  // Has every later get follow up to `redirects` redirects itself, each hop a
  // new GET on a fresh easy handle; 0 (the default) follows none: a redirect
  // comes back as it is. Returns the object. Followed: 301, 302, 303, 307 and
  // 308 with a Location, resolved against the URL that answered (any other
  // status, 300 and 304 among them, is the answer). Then:
  // - once a hop's origin (scheme, host in any case, port, the scheme's
  //   default when none is given) differs from that of the URL given to
  //   `get`, no header() line is sent again for that get, even to a later
  //   hop back to the first origin; the user agent is still sent;
  // - a Location from https to http, or to any scheme but http and https, is
  //   refused with nothing sent: CURLE_UNSUPPORTED_PROTOCOL, lasterror()
  //   saying why (one that is no URL: CURLE_URL_MALFORMAT);
  // - a redirect past the `redirects`-th gives CURLE_TOO_MANY_REDIRECTS;
  //   refused or past the limit, the get keeps that redirect's status,
  //   fields and body (lastheader("Location") says where it led);
  // - the time limit covers all hops together; the body cap each hop's body;
  // - a sink is handed only the answer's body, never a followed status's.
  // A batch's gets follow by the same rules, each hop a new easy handle in
  // the batch; done() is told only of the answer.
  // Example: client.follow(10).get(url); client.lasturl();  // where it ended
  Curl& follow(std::size_t redirects) noexcept;
  // The URL of the last request the last get made (the last hop's when it
  // followed redirects), or the URL it was given when it sent none; empty
  // before any get. A copy the caller owns.
  [[nodiscard]] std::string lasturl() const;

  // On: every later get asks for any encoding libcurl can decode
  // (Accept-Encoding with gzip, deflate and what else it was built with) and
  // hands over the decoded body; lastheaders() keeps the Content-Encoding
  // field. The body cap then counts decoded bytes, and a Content-Length over
  // it (the encoded size) no longer ends the get before the body: a small
  // body that decodes to more than the cap ends with CURLE_FILESIZE_EXCEEDED
  // and the cap's first bytes. Whoever decodes what it does not trust sets
  // a cap. Off (the default): no Accept-Encoding, the body as sent. Returns
  // the object.
  Curl& decompress(bool on) noexcept;

  // Header lines and the user agent. Each returns the object, so calls
  // chain. Refused, so that input from outside cannot pick another header,
  // add lines or split the request: a name that is not an RFC 9110 token
  // (empty, or holding anything but letters, digits and !#$%&'*+-.^_`|~),
  // and a value or user-agent text holding a control character other than
  // tab (0x00-0x1F, 0x7F; bytes from 0x80 up pass). A refused call changes
  // nothing. Nothing else is checked or merged: a name added twice is sent
  // twice, and an empty value is read by libcurl's rules ("Name: " removes
  // that header). Out of memory throws std::bad_alloc and leaves the object
  // as it was.
  // Example:
  //   client.header("Accept", "text/plain").useragent("probe/1").get(url);

  // Appends the line "name: value", sent by every later get until
  // clearheader().
  Curl& header(const std::string& name, const std::string& value);
  // Appends one line per entry, in the map's (ascending) order, after the
  // lines already there: all of them or, out of memory, none. A refused
  // entry is skipped.
  Curl& header(const std::map<std::string, std::string>& headers);
  // Drops every header line.
  Curl& clearheader() noexcept;
  // Sends "User-Agent: text" from the next `get` on; an empty text sends none.
  Curl& useragent(const std::string& text);
  // Sends no User-Agent line from the next `get` on.
  Curl& clearuseragent() noexcept;

  // libcurl's code for the last get: CURLE_OK for a completed transfer,
  // whatever its HTTP status; CURLE_OPERATION_TIMEDOUT when the limit ran
  // out; CURLE_UNSUPPORTED_PROTOCOL for a scheme other than http or https;
  // CURLE_FAILED_INIT when libcurl could not even make a handle. A new
  // object holds CURLE_OK.
  [[nodiscard]] CURLcode lastresult() const noexcept { return result; }

  // The HTTP status of the last get (200, 404 ...); 0 when no response
  // arrived.
  [[nodiscard]] long laststatus() const noexcept { return status; }

  // Why the last get failed, in libcurl's own words ("Could not resolve
  // host: ..."), or libcurl's text for lastresult() when it gave none; empty
  // after a get that succeeded.
  [[nodiscard]] std::string lasterror() const;

  // The header fields of the last get's final response (no 1xx, no
  // proxy's answer to CONNECT, no trailers), in the order received,
  // duplicates kept: names as sent, values without the blanks around them,
  // a bare CR read as a space, a folded value joined by a space. Empty when
  // no final response arrived or a failure cut its head short.
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& lastheaders() const noexcept {
    return headers;
  }
  // The first value of the field `name`, ASCII case ignored; nothing when
  // there is none, "" when it is there with an empty value.
  [[nodiscard]] std::optional<std::string> lastheader(const std::string& name) const;

  void swap(Curl& other) noexcept;

 private:
  friend class detail::Transfer;  // sets up and records each get

  // After a followed status from `from`, `made` hops into the get: the URL
  // to ask next, in `next` (left empty when there is no Location), or the
  // code that ends the get there, lasterror()'s text set.
  CURLcode redirect(const std::string& from, std::size_t made, std::string& next) noexcept;

  struct SlistFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
  };

  // Each `get` makes a fresh easy handle. While reuse is on, they all run on
  // the multi handle kept here, which holds the object's open connections,
  // and use its share handle of TLS sessions and DNS cache; made by the
  // first such `get`, never given to a copy.
  std::unique_ptr<detail::Kept, detail::KeptFree> kept;
  CURLcode result = CURLE_OK;
  std::string body;
  std::unique_ptr<curl_slist, SlistFree> headerlist;  // null: no lines
  std::string agent;
  std::int64_t timeoutms = 0;
  std::int64_t connectms = 0;  // 0 or less: none
  std::int64_t stallms = 0;    // 0 or less: none
  std::size_t hops = 0;        // redirects followed; 0: none
  std::string requested;       // the last get's last URL
  bool decoding = false;
  long status = 0;
  bool reusing = false;
  std::size_t bodycap = 0;  // 0: none
  std::string error;        // libcurl's message for the last get; may be empty
  std::vector<std::pair<std::string, std::string>> headers;  // of the last response
  using Sink = std::function<bool(std::string_view)>;
  std::shared_ptr<const Sink> bodysink;  // null: keep the body

  // While a batch holds a get of this object: its place there, told when
  // the object goes away, is moved or assigned to (never copied or swapped).
  detail::Queued* queued = nullptr;
};

inline void swap(Curl& a, Curl& b) noexcept {
  a.swap(b);
}

}  // namespace orvex

#endif  // ORVEX_CURL_HPP
