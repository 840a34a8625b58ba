// The raw libcurl baseline the benchmarks hold orvex against: the same work
// as orvex::Curl::get (a fresh easy handle per request, or one kept and reset
// as with reuse(true); the same options; the body appended into a
// std::string), written straight on libcurl.

#ifndef ORVEX_BENCH_RAW_HPP
#define ORVEX_BENCH_RAW_HPP

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace orvex_bench {

inline std::size_t Append(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl's own timers for one transfer, in microseconds from its start.
struct Phases {
  curl_off_t resolved = 0, connected = 0, secured = 0, first_byte = 0, total = 0;
};

struct RawOptions {
  long timeout_ms = 0;
  const char* cainfo = nullptr;  // a bundle of its own instead of the system's
};

class RawClient {
 public:
  // With `reuse`, the client keeps its easy handle between gets and resets
  // it before each (live connections and caches stay), as orvex's
  // reuse(true) does; without, every get has a fresh handle.
  explicit RawClient(bool reuse = false) : reuse_(reuse) {}

  // With `copy`, returns a copy of the body kept here, as orvex does;
  // without, moves it out.
  std::string get(const std::string& url, bool copy = true, const RawOptions& options = {},
                  Phases* phases = nullptr) {
    if (reuse_ && easy_) {
      curl_easy_reset(easy_.get());
    } else {
      easy_.reset(curl_easy_init());
    }
    CURL* const easy = easy_.get();
    body_.clear();
    if (easy == nullptr) return body_;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (options.timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options.timeout_ms);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    if (options.cainfo != nullptr) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, options.cainfo);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    result_ = curl_easy_perform(easy);
    if (phases != nullptr) {
      curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &phases->resolved);
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &phases->connected);
      curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &phases->secured);
      curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &phases->first_byte);
      curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &phases->total);
    }
    if (!reuse_) easy_.reset();
    if (copy) return body_;
    return std::move(body_);
  }
  CURLcode result() const { return result_; }

 private:
  struct Cleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  bool reuse_;
  std::unique_ptr<CURL, Cleanup> easy_;
  std::string body_;
  CURLcode result_ = CURLE_OK;
};

}  // namespace orvex_bench

#endif  // ORVEX_BENCH_RAW_HPP
