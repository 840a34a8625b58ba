// Faults on demand, for tests that must see what the client does when its
// platform fails under it. faults.cpp is compiled into the test program
// itself (not a library), where its definitions take the place of
// everyone's: the malloc family and operator new, pthread_create, and
// libcurl's curl_easy_setopt, each passed on to the real one unless a test
// asked for a failure.

#ifndef ORVEX_TEST_FAULTS_HPP
#define ORVEX_TEST_FAULTS_HPP

#include <curl/curl.h>

#include <cstddef>
#include <vector>

namespace orvex_test::faults {

// From now on, counts the allocations (malloc, calloc, realloc, strdup,
// strndup, operator new) made on the calling thread and on the threads it
// starts meanwhile, and makes the `fail_at`-th of them fail (from 1; 0 fails
// none): null, or std::bad_alloc from operator new. Only that one fails; the
// next ones succeed again. Threads that were running before are neither
// counted nor failed: the recording server runs in the test process, and
// failing its allocations would test the server, at random points. A thread
// started during the operation is the operation's own: libcurl resolves a
// numeric address or "localhost" itself, on the calling thread, but when it
// cannot even copy the address it falls back to its resolver thread, and
// that thread's allocations belong to the get as much as any.
void arm(std::size_t fail_at);

// Stops counting; returns how many allocations the calling thread made
// since arm(). A count below `fail_at` means nothing failed.
std::size_t disarm();

// Threads the armed thread started since arm().
std::size_t threads_started();

// From now on, watches the copies (strdup, strndup) of exactly `text` or
// `also` (null: none): a test can then make the copies a library makes of a
// known string fail, wherever they fall among its allocations.
void watch_copies(const char* text, const char* also = nullptr);
// As arm(0), but makes the `fail_at`-th watched copy fail (from 1).
void arm_copy(std::size_t fail_at);
// The watched copies made since arm() or arm_copy().
std::size_t copies();

// From now on, curl_easy_setopt answers `code` for `option` without passing
// it to libcurl, as an older or smaller libcurl would. refuse(option,
// CURLE_OK) (or refuse_none()) passes it on again. At most two at a time.
void refuse(CURLoption option, CURLcode code);
void refuse_none();

// From now on, keeps every value the process passes to curl_easy_setopt for
// `option`, a long one (CURLOPT_TIMEOUT_MS, say), and makes the next
// setting of `slow` (when not CURLOPT_LASTENTRY) take `slow_ms` first, as a
// machine that stalls right there would. record(CURLOPT_LASTENTRY) stops.
void record(CURLoption option, CURLoption slow = CURLOPT_LASTENTRY, long slow_ms = 0);
// The values kept since record(), in the order set.
std::vector<long> recorded();

// Refuses the option for the lifetime of the object, however the test ends.
class Refusal {
 public:
  Refusal(CURLoption option, CURLcode code) : option_(option) { refuse(option, code); }
  ~Refusal() { refuse(option_, CURLE_OK); }
  Refusal(const Refusal&) = delete;
  Refusal& operator=(const Refusal&) = delete;

 private:
  CURLoption option_;
};

}  // namespace orvex_test::faults

#endif  // ORVEX_TEST_FAULTS_HPP
