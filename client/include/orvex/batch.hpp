// orvex::Batch: many gets at once on the calling thread, through libcurl's
// multi interface, each made with its own orvex::Curl client's settings.
//
//   #include <orvex/batch.hpp>
//   #include <iostream>
//
//   int main() {
//     orvex::Curl users, posts;
//     users.timeout(600);
//     users.header("Accept", "application/json");
//     posts.maxbody(1 << 20);
//     orvex::Batch batch;
//     batch.add(users, "https://example.org/users").add(posts, "https://example.org/posts");
//     batch.perform();  // both at once; over HTTP/2, on one connection
//     for (const orvex::Curl* c : {&users, &posts}) {
//       if (c->lastresult() != CURLE_OK) std::cerr << c->lasterror() << '\n';
//       std::cout << c->laststatus() << ' ' << c->lastbody() << '\n';
//     }
//   }
//
// What a caller must know:
// - `add` queues a get; `perform` runs every queued get at once and returns
//   when each has ended. Each client then holds its outcome as if its own
//   `get` had run (lastresult, laststatus, lasterror, lastheaders, lastbody,
//   its sink fed), and each get keeps its own client's time limit: a server
//   that stalls holds only the gets sent to it.
// - A get that `get` would refuse (a URL holding a NUL, a setting libcurl
//   refuses, no memory) is recorded in its client at `add`, as `get` would
//   record it, and sends nothing. So is a client added a second time before
//   the perform: its earlier get leaves the queue too, and the client holds
//   CURLE_BAD_FUNCTION_ARGUMENT ("already queued"); nothing is sent for it.
// - `cancel`, from any thread, ends the running perform promptly: every
//   unfinished get ends with CURLE_ABORTED_BY_CALLBACK (lasterror() says it
//   was cancelled), finished ones keep their outcome. A cancel is never
//   lost: one made while no perform runs, or after the running one last
//   looked, is kept, and the next perform then ends every get it was given
//   at once, the same way, sending nothing. Each perform takes a kept cancel
//   away as it sees it.
// - Connections, their TLS sessions and the DNS cache belong to the batch
//   and serve its later performs; gets to one HTTPS origin share one HTTP/2
//   connection when the server speaks it (the first get goes alone until
//   its connection is up, then the others follow onto it). A client's own
//   `reuse` setting plays no part here.
// - One thread at a time per batch, `cancel` aside. From `add` until the
//   perform returns, the client must stay alive, unchanged and unused
//   elsewhere. A get still queued when the batch ends (or is assigned over)
//   is dropped unsent, without touching its client.
// - Move-only. A moved-from batch holds nothing: `add` records
//   CURLE_FAILED_INIT in the client, `perform` and `cancel` do nothing.

#ifndef ORVEX_BATCH_HPP
#define ORVEX_BATCH_HPP

#include <orvex/curl.hpp>

#include <cstddef>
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

  // Queues one get of `url` made with `client`'s settings: its time limit,
  // header lines, user agent, body cap and sink. The client's last outcome
  // is cleared now. Refusals are recorded in the client (see above); no
  // memory gives CURLE_OUT_OF_MEMORY. Returns the batch.
  Batch& add(Curl& client, const std::string& url) noexcept;

  // Runs every queued get at once on this thread and returns when each has
  // ended; the queue is then empty. A failure of libcurl's multi interface
  // itself is recorded in every get it ends, with its text. Rethrows the
  // first exception a sink threw, once every get has ended and been
  // recorded.
  void perform();

  // Ends the running perform's unfinished gets promptly, or the next
  // perform's at its start; see above. Callable from any thread while the
  // batch exists.
  void cancel() noexcept;

  // At most `n` connections open at once for this batch; 0 (the default):
  // libcurl's own rule. Holds from the next perform. Returns the batch.
  Batch& maxconnections(std::size_t n) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace orvex

#endif  // ORVEX_BATCH_HPP
