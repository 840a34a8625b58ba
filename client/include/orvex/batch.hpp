// orvex::Batch: many gets at once on the calling thread, through libcurl's
// multi interface, each made with its own orvex::Curl client's settings,
// each handed back as it ends, more added while it runs.
//
//   #include <orvex/batch.hpp>
//   #include <iostream>
//   #include <vector>
//
//   int main() {
//     std::vector<std::string> urls = {"https://example.org/1", "https://example.org/2" /* ... */};
//     std::vector<orvex::Curl> window(16);  // at most 16 in flight
//     orvex::Batch batch;
//     std::size_t next = 0;
//     for (auto& client : window) {
//       client.timeout(600);
//       if (next < urls.size()) batch.add(client, urls[next++]);
//     }
//     batch.perform([&](orvex::Curl& client) {  // as each get ends, on this thread
//       if (client.lastresult() != CURLE_OK) std::cerr << client.lasterror() << '\n';
//       std::cout << client.laststatus() << ' ' << client.lastbody().size() << '\n';
//       if (next < urls.size()) batch.add(client, urls[next++]);  // joins this perform
//     });
//   }
//
// What a caller must know:
// - `add` queues a get, taking a copy of the client's settings then (time
//   limit, header lines, user agent, body cap, sink): what the client is set
//   to after `add` plays no part in that get. `perform` runs every queued get
//   at once, hands each client to `done` as its get ends, and returns when
//   none is queued or running. Each client then holds its outcome as if its
//   own `get` had run (lastresult, laststatus, lasterror, lastheaders,
//   lastbody, its sink fed); until its get ends it keeps its last one. Each
//   get keeps its own time limit, counted from the moment the perform hands
//   it to libcurl: a server that stalls holds only the gets sent to it.
// - A get that `get` would refuse (a URL holding a NUL, a setting libcurl
//   refuses, no memory) is recorded in its client at `add`, as `get` would
//   record it; nothing is sent and no `done` sees it.
// - Misuse is refused, never undefined: a client added while its earlier get
//   is queued or running (in this batch or another) records
//   CURLE_BAD_FUNCTION_ARGUMENT ("added to a batch again"): an earlier get
//   not sent yet leaves the queue, a running one goes on but ends with that
//   same refusal. `get` on a client whose get is queued records the same
//   code and sends nothing (its batch's outcome comes later). `perform`
//   called from a sink or from `done` throws std::logic_error. A client
//   destroyed, moved from, assigned to or swapped while its get is queued
//   lets go of that get: it still runs, its sink is never called again, its
//   outcome is dropped and no `done` sees it.
// - A get still queued when the batch ends (or is assigned over) is dropped
//   unsent: its client holds CURLE_ABORTED_BY_CALLBACK ("dropped unsent").
// - `cancel`, from any thread, ends the running perform promptly: every
//   unfinished get ends with CURLE_ABORTED_BY_CALLBACK (lasterror() says it
//   was cancelled) and is handed to `done`; finished ones keep their
//   outcome. Cancel wins over `done`: a get added after it, in that perform,
//   ends at once the same way (recorded in its client at `add`, no `done`).
//   A cancel is never lost: one made while no perform runs, or after the
//   running one last looked, is kept, and the next perform then ends every
//   get it was given at once, sending nothing. Each perform takes a kept
//   cancel away as it sees it.
// - Connections, their TLS sessions and the DNS cache belong to the batch
//   and serve its later performs. Gets to one HTTPS origin share its
//   connection where they can: while none of them runs, the first goes
//   alone, and the others follow as its request is about to go, waiting for
//   its connection rather than each opening one (CURLOPT_PIPEWAIT). Over
//   HTTP/2 they run as its streams, 100 at once at most: the batch holds
//   the rest, each within its own limit, and hands one over as another
//   ends. While one of them sets up a new connection to an HTTP/2 origin
//   (after a GOAWAY, say), the others wait for it and share it. Over
//   HTTP/1.1 each opens its own, up to `maxconnections`, kept for the next.
//   A client's own `reuse` setting plays no part here.
// - One thread at a time per batch, `cancel` aside. A sink or `done` may
//   call `add`, never destroy or assign over the batch itself.
// - Move-only. A moved-from batch holds nothing: `add` records
//   CURLE_FAILED_INIT in the client, `perform` and `cancel` do nothing.

#ifndef ORVEX_BATCH_HPP
#define ORVEX_BATCH_HPP

#include <orvex/curl.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace orvex {

class Batch {
 public:
  // Throws std::bad_alloc when libcurl's handles cannot be made.
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  Batch(Batch&& other) noexcept;
  Batch& operator=(Batch&& other) noexcept;

  // Queues one get of `url` made with a copy of `client`'s settings as they
  // are now: its time limit, header lines, user agent, body cap and sink.
  // Its outcome is written into `client` when it ends, which must stay
  // alive until then (see above for what is caught). Called during a perform
  // (from `done` or a sink), the get joins it at once. Refusals are
  // recorded in the client (see above); no memory gives
  // CURLE_OUT_OF_MEMORY. Returns the batch.
  Batch& add(Curl& client, const std::string& url) noexcept;

  // Runs every queued get at once on this thread, and those added while it
  // runs; calls `done(client)` on this thread as each get ends, in the
  // order they end, once the client holds that get's outcome. `done` may
  // read and change that client and `add` gets (that client's too). Returns
  // when no get is queued or running. A failure of libcurl's multi
  // interface itself is recorded in every get it ends, with its text. An
  // exception from `done` ends the perform at once: every unfinished get
  // ends with CURLE_ABORTED_BY_CALLBACK and is recorded, no other `done` is
  // called, and the exception comes out of `perform`. Otherwise rethrows the
  // first exception a sink threw, once every get has ended and been
  // recorded. Throws std::logic_error when called from inside a perform of
  // this batch.
  void perform(const std::function<void(Curl&)>& done);
  // perform with a `done` that does nothing.
  void perform();

  // Ends the running perform's unfinished gets promptly, or the next
  // perform's at its start; see above. Callable from any thread while the
  // batch exists.
  void cancel() noexcept;

  // At most `n` connections open at once for this batch; 0 (the default):
  // libcurl's own rule. Holds from the next perform; gets beyond it wait in
  // libcurl for a connection. Returns the batch.
  Batch& maxconnections(std::size_t n) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace orvex

#endif  // ORVEX_BATCH_HPP
