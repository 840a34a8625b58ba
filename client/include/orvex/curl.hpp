// orvex::Curl: a small HTTP GET client on libcurl's easy interface. Many
// gets at once on one thread go through orvex::Batch (<orvex/batch.hpp>),
// with the same clients and settings.
//
//   #include <orvex/curl.hpp>
//   #include <iostream>
//
//   int main() {
//     orvex::Curl client;
//     client.timeout(600);  // ms for the whole transfer, name lookup included
//     const std::string body = client.header("Accept", "application/json").get("https://example.org/");
//     if (client.lastresult() != CURLE_OK) {
//       std::cerr << client.lasterror() << '\n';  // body: empty or cut short
//     } else if (client.laststatus() != 200) {
//       std::cerr << "HTTP " << client.laststatus() << '\n';  // body: the error page
//     }
//     std::cout << body;
//   }
//
// What a caller must know:
// - `get` blocks until the transfer ends or the time limit runs out. It never
//   throws for a network or HTTP failure: it returns the bytes that arrived
//   (often none) and records libcurl's code, readable through `lastresult`.
//   An HTTP error status (404, 500 ...) is not a failure: its body is returned.
// - A sink takes the body piece by piece instead of memory:
//     client.sink([&](std::string_view piece) {
//       return bool(out.write(piece.data(), piece.size()));
//     });
//   returning false stops the transfer (CURLE_WRITE_ERROR); an exception it
//   throws ends the transfer and comes back out of `get`.
// - Only http:// and https:// URLs are fetched; redirects are not followed.
// - Certificates are checked against the system's CAs as libcurl finds them,
//   and trusted exactly as libcurl trusts them. Where it names only a
//   directory (Debian's GnuTLS build), the bundle update-ca-certificates
//   wrote there is read instead, once checked, per process, to give GnuTLS
//   the very same certificates.
// - Settings (time limit, header lines, user agent, body cap, sink) persist
//   across `get` calls until changed. Each `get` uses a fresh connection
//   unless reuse(true) keeps one open for the next.
// - One thread at a time per object; distinct objects may run `get` at once.
//   No `get` touches signal dispositions (CURLOPT_NOSIGNAL): a peer gone
//   mid-request fails the get and raises no SIGPIPE.
// - The object owns everything it holds; what `get` returns is the caller's
//   own string. Only lastheaders() and lastbody() refer into the object:
//   their references stay valid until the next `get`, or until the object
//   is assigned to, moved from or destroyed.
// - libcurl reads the environment: `http_proxy`, `https_proxy`, `ALL_PROXY`
//   and `NO_PROXY` send requests through a proxy (https ones by CONNECT), and
//   `SSLKEYLOGFILE` has each connection's TLS secrets written to that file.
//   A user and password in a URL are sent as Basic authentication.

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

  // Limits each later transfer, name resolution and connection included, to
  // `milliseconds`. 0 or less means no limit of our own (libcurl's defaults).
  void timeout(std::int64_t milliseconds) noexcept;

  // Performs one GET of `url` and returns a copy of the body, every byte as
  // received (NUL included). On failure returns what arrived before it, often
  // nothing; lastresult() says why. A URL holding a NUL byte is refused
  // (CURLE_URL_MALFORMAT) rather than silently cut short. When libcurl
  // refuses a setting (a user agent over 8,000,000 bytes:
  // CURLE_BAD_FUNCTION_ARGUMENT; no memory to copy the URL:
  // CURLE_OUT_OF_MEMORY), nothing is sent, the body is empty and lastresult()
  // gives its answer: no request goes out without what the caller set. A
  // request head over libcurl's 1 MiB (long header lines or user agent) ends
  // the same way, with CURLE_OUT_OF_MEMORY. Throws std::bad_alloc when the
  // returned copy cannot be made, and rethrows what a sink threw, once the
  // outcome is recorded.
  std::string get(const std::string& url);

  // The body of the last get (made by `get` or by a batch), as lastheaders():
  // valid until the next get, or until the object is assigned to, moved from
  // or destroyed. Empty while a sink is set.
  [[nodiscard]] const std::string& lastbody() const noexcept { return body; }

  // While set, every later get hands each piece of the body to `piece` as it
  // arrives instead of keeping it: the body stays empty, and a cap counts
  // the bytes handed over (a piece that would pass it is cut to what fits,
  // and then the transfer ends with CURLE_FILESIZE_EXCEEDED). A sink that
  // returns false ends the transfer with CURLE_WRITE_ERROR, lasterror()
  // saying that the sink stopped it. An exception it throws never passes
  // through libcurl: the transfer ends (CURLE_WRITE_ERROR, lasterror() saying
  // that the sink threw) and `get`, or the batch's `perform`, rethrows it.
  // A copy of the object copies the sink. Returns the object.
  Curl& sink(std::function<bool(std::string_view piece)> piece) noexcept;
  // Keeps the body in memory again. Returns the object.
  Curl& clearsink() noexcept;

  // While on, the object keeps its connections, TLS sessions and libcurl's
  // DNS cache between gets (in multi and share handles of its own), so the
  // next `get` to the same host reuses the open connection (HTTP/1.1
  // keep-alive or the HTTP/2 connection), or resumes TLS on a new one; each
  // `get` still runs on a fresh easy handle, with nothing of the last one's
  // settings. An HTTP/1.x connection with bytes waiting that no request
  // asked for is never reused: the get goes out on a new one. Off (the
  // default) closes the kept connections and forgets the rest. Returns the
  // object.
  Curl& reuse(bool on) noexcept;

  // Caps the body at `bytes`; 0 (the default) means no cap. A response that
  // goes past it ends the transfer at once: the body holds its first `bytes`
  // bytes and lastresult() is CURLE_FILESIZE_EXCEEDED, which a Content-Length
  // over the cap gives before any of the body. Returns the object.
  Curl& maxbody(std::size_t bytes) noexcept;

  // Header lines and the user agent. Each returns the object, so calls chain:
  //   client.header("Accept", "text/plain").useragent("probe/1").get(url);
  // Refused, so that input from outside cannot pick another header, add
  // lines or split the request: a name that is not a token (empty, or
  // holding anything but letters, digits and !#$%&'*+-.^_`|~; a ':' above
  // all), and a value or user-agent text holding a control character other
  // than tab (bytes 0x00-0x1F and 0x7F; bytes from 0x80 up pass). A refused
  // call changes nothing and still returns the object. Nothing else is
  // checked or merged: an empty value is sent as libcurl reads it, and a
  // name added twice is sent twice.

  // Appends the line "name: value"; it is sent by every later `get` until
  // clearheader(). If libcurl cannot store the line (out of memory), every
  // line is dropped and none is sent until new ones are added. Throws
  // std::bad_alloc when the line cannot even be built; the object is then
  // unchanged (so too for `useragent`).
  Curl& header(const std::string& name, const std::string& value);
  // Appends one line per entry, in the map's (ascending) order, after the
  // lines already there; a refused entry is skipped, the others are added.
  Curl& header(const std::map<std::string, std::string>& headers);
  // Drops every header line.
  Curl& clearheader() noexcept;
  // Sends "User-Agent: text" from the next `get` on; an empty text sends none.
  Curl& useragent(const std::string& text);
  // Sends no User-Agent line from the next `get` on.
  Curl& clearuseragent() noexcept;

  // libcurl's result code of the last `get`: CURLE_OK for a completed
  // transfer, whatever its HTTP status; CURLE_FAILED_INIT when no easy handle
  // could be made; CURLE_UNSUPPORTED_PROTOCOL for a scheme other than http or
  // https; CURLE_OPERATION_TIMEDOUT when the limit ran out; the code of the
  // first setting libcurl refused.
  [[nodiscard]] CURLcode lastresult() const noexcept { return result; }

  // The HTTP status of the last `get` (200, 404 ...), so that an error page
  // can be told from the body asked for; 0 when no response arrived.
  [[nodiscard]] long laststatus() const noexcept { return status; }

  // Why the last `get` failed, in libcurl's own words ("Could not resolve
  // host: ...", "SSL certificate problem: ..."), or libcurl's text for
  // lastresult() when it gave none; empty after a `get` that succeeded. A
  // copy the caller owns.
  [[nodiscard]] std::string lasterror() const;

  // The header fields of the last `get`'s final response (any 1xx before it
  // left out, a proxy's answer to CONNECT and trailers too), in the order
  // received, duplicates kept: names as the server sent them, values without
  // the blanks around them or the line end, a bare CR read as a space, a
  // folded value joined by a space. Empty when no final response
  // arrived, or a failure cut its head short. The reference stays valid until
  // the next `get`, or until the object is assigned to, moved from or
  // destroyed: copy what must outlive that.
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& lastheaders() const noexcept {
    return headers;
  }
  // The first value of the field `name` (ASCII case ignored) in
  // lastheaders(), as a copy the caller owns; nothing when there is none, an
  // empty string when the field is there with an empty value.
  [[nodiscard]] std::optional<std::string> lastheader(const std::string& name) const;

  void swap(Curl& other) noexcept;

 private:
  friend class detail::Transfer;  // sets up and records each get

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
  long status = 0;
  bool reusing = false;
  std::size_t bodycap = 0;  // 0: none
  std::string error;        // libcurl's message for the last get; may be empty
  std::vector<std::pair<std::string, std::string>> headers;  // of the last response
  std::function<bool(std::string_view)> bodysink;            // empty: keep the body

  // While a batch holds a get of this object: its place there, told when
  // the object goes away, is moved or assigned to (never copied or swapped).
  detail::Queued* queued = nullptr;
};

inline void swap(Curl& a, Curl& b) noexcept {
  a.swap(b);
}

}  // namespace orvex

#endif  // ORVEX_CURL_HPP
