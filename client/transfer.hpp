// The client's own view of one get's transfer, for its sources only (not
// installed): what a get sets up on an easy handle before libcurl runs it,
// and records in the client after. curl.cpp's `get` runs one on the stack
// with curl_easy_perform; anything that drives easy handles otherwise (a
// multi handle) makes them here and runs each the same way:
//
//   TransferPtr t = NewTransfer(client);   // null: no memory
//   CURLcode code = Prepare(*t, easy, url);
//   if (code == CURLE_OK) {
//     code = ...;                          // a multi handle runs `easy`
//     Done(*t, easy);                      // before curl_multi_remove_handle
//   }
//   Finish(*t, easy, code);                // the client holds the outcome
//   if (Stale(*t)) ...                     // once more: a new transfer, Again
//
// The transfer holds what `easy` points at (the body target and its cap,
// the header sink, the error buffer), so it must stay where it is, and
// alive, from Prepare to Finish; the client must not be used meanwhile.

#ifndef ORVEX_CLIENT_TRANSFER_HPP
#define ORVEX_CLIENT_TRANSFER_HPP

#include <orvex/curl.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace orvex::detail {

class Transfer;  // defined in curl.cpp

struct TransferFree {
  void operator()(Transfer* transfer) const noexcept;
};
using TransferPtr = std::unique_ptr<Transfer, TransferFree>;

// A transfer for `client`'s next get, at an address of its own; null when
// memory ran out.
TransferPtr NewTransfer(Curl& client) noexcept;

// Clears the client's last outcome (body, status, error text, fields) and
// sets every option of the get on `easy`, from the client's settings. A null
// `easy` gives CURLE_FAILED_INIT, a URL holding a NUL CURLE_URL_MALFORMAT,
// and otherwise the code of the first option libcurl refused: then `easy`
// must not run. Called once per transfer.
CURLcode Prepare(Transfer& transfer, CURL* easy, const std::string& url) noexcept;

// Once libcurl has said the transfer is done (curl_multi_info_read), while
// `easy` is still in its multi handle: notes the connection libcurl keeps
// from it in the client's notes (a batch's, when Batched), which the next
// get's check of a kept
// connection needs (curl_easy_perform removes the handle itself, too soon).
void Done(Transfer& transfer, CURL* easy) noexcept;

// Records in the client how the transfer ended: `code` is Prepare's answer
// when it failed, or else libcurl's for the transfer; `why`, when given and
// the code is not CURLE_OK, is what lasterror() says instead of libcurl's
// text. Call it once libcurl is done with `easy` (curl_easy_perform
// returned, or curl_multi_remove_handle did). Unhooks `easy` (which may be
// null) from the transfer, so that it may be kept or cleaned up after.
void Finish(Transfer& transfer, CURL* easy, CURLcode code, const char* why = nullptr) noexcept;

// Has `hook(user)` run (on the thread running the transfer) when libcurl is
// about to send the request: the connection is set up by then, and libcurl
// knows whether it multiplexes. The hook must not call libcurl. Set between
// Prepare and the transfer; none by default.
using Hook = void (*)(void* user) noexcept;
void OnPretransfer(Transfer& transfer, Hook hook, void* user) noexcept;

// Notes on a batch's kept connections, made by NewNotes (null: no memory)
// for as many as WidenNotes last made room for, at least 8; fewer when
// memory ran out. A connection the notes do not know is taken for stale.
using KeptPtr = std::unique_ptr<Kept, KeptFree>;
KeptPtr NewNotes() noexcept;
void WidenNotes(Kept& notes, std::size_t connections) noexcept;

// Makes the transfer one get of a batch, before its Prepare: the batch's
// connections serve it, the batch's `notes` know them (Done writes them),
// and the client's own reuse plays no part.
void Batched(Transfer& transfer, Kept* notes) noexcept;

// The client's time limit for the get, in ms; 0 or less: none.
std::int64_t TimeLimit(const Transfer& transfer) noexcept;

// What the client's sink threw during the transfer (the transfer then ended
// with a write error); null when it threw nothing.
std::exception_ptr Thrown(const Transfer& transfer) noexcept;

// Records in `client` a get refused before any transfer, as Prepare and
// Finish would: the last outcome cleared, lastresult() `code` and
// lasterror() `why` (libcurl's text for the code when `why` cannot be kept).
void Refuse(Curl& client, CURLcode code, const char* why) noexcept;

// After Finish: libcurl handed the transfer a connection kept from an
// earlier get that had bytes waiting which no request asked for, so it was
// stopped before sending anything (libcurl closed that connection, and the
// outcome is CURLE_ABORTED_BY_CALLBACK). The get is then to be made once
// more, by a new transfer given Again before its Prepare.
bool Stale(const Transfer& transfer) noexcept;

// Makes `transfer` the second try of a get whose first was Stale,
// `spent_ms` into its time limit: on a new connection, within what is left
// of the limit (at least 1 ms), never stale itself.
void Again(Transfer& transfer, std::int64_t spent_ms) noexcept;

}  // namespace orvex::detail

#endif  // ORVEX_CLIENT_TRANSFER_HPP
