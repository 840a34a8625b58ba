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
//   libcurl handle, so nothing else carries over.
// - Only http:// and https:// URLs are fetched; redirects are not followed.
//   Header input that could change the request's shape is refused.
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
struct Kept;  // what reuse keeps: the share handle, and what is known of its connections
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
  // never answer it: the get goes out on a new connection. Off, the
  // default, closes the kept connections. Returns the object.
  Curl& reuse(bool on) noexcept;

  // Caps the body at `bytes`; 0, the default, is no cap. A longer response
  // ends the get at once with CURLE_FILESIZE_EXCEEDED, the body holding its
  // first `bytes` bytes (none when a Content-Length says it will not fit).
  // Returns the object.
  Curl& maxbody(std::size_t bytes) noexcept;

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
  using Sink = std::function<bool(std::string_view)>;
  std::shared_ptr<const Sink> bodysink;  // null: keep the body
};

inline void swap(Curl& a, Curl& b) noexcept {
  a.swap(b);
}

}  // namespace orvex

#endif  // ORVEX_CURL_HPP
