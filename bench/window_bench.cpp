// A window of gets kept in flight: GETS gets of one URL, WINDOW at a time,
// each new one started as one ends, through orvex::Batch (WINDOW clients,
// each `done` adding its client's next get) or through raw libcurl's multi
// interface written the usual way (a fresh easy handle added as each ends,
// PIPEWAIT, one multi, curl_multi_poll and curl_multi_info_read):
//
//   orvex-bench-window orvex|raw URL GETS WINDOW
//
// Prints one JSON line: {"ok": gets that gave 200, "bytes": body bytes in
// all, "fds": descriptors open after the last get ended, the batch or multi
// still alive, "peak_kib": its own peak RSS (VmHWM), which unlike wait4's
// ru_maxrss does not start from the RSS of the process that spawned it};
// exits 1 unless every get gave 200. bench/measure.py's window
// section runs it under the test host, timing it from outside (wait4).

#include <orvex/batch.hpp>
#include <orvex/curl.hpp>

#include <curl/curl.h>
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Every get ends within this, so a server that stops answering ends the run.
constexpr long kTimeoutMs = 30000;

struct Tally {
  std::size_t ok = 0, bytes = 0;
};

// Descriptors open now, the directory's own left out.
long OpenFds() {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), &::closedir);
  if (!dir) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(dir.get())) n += e->d_name[0] != '.';
  return n - 1;
}

long OwnPeakKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int Report(const Tally& t, std::size_t gets, long fds) {
  std::printf("{\"ok\": %zu, \"bytes\": %zu, \"fds\": %ld, \"peak_kib\": %ld}\n", t.ok, t.bytes, fds,
              OwnPeakKib());
  if (t.ok == gets) return 0;
  std::cerr << t.ok << " of " << gets << " gets gave 200\n";
  return 1;
}

int Orvex(const std::string& url, std::size_t gets, std::size_t window) {
  orvex::Batch batch;
  std::vector<orvex::Curl> clients(window);
  std::size_t added = 0;
  Tally t;
  for (auto& c : clients) {
    if (added == gets) break;
    c.timeout(kTimeoutMs);
    batch.add(c, url);
    ++added;
  }
  batch.perform([&](orvex::Curl& c) {
    t.ok += c.lastresult() == CURLE_OK && c.laststatus() == 200;
    t.bytes += c.lastbody().size();
    if (added < gets) {
      batch.add(c, url);
      ++added;
    }
  });
  return Report(t, gets, OpenFds());
}

std::size_t Append(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

struct EasyCleanup {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

// One get in flight: its handle and the body it has read.
struct Slot {
  Easy easy;
  std::string body;
};

int Raw(const std::string& url, std::size_t gets, std::size_t window) {
  const std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!multi) return 1;
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::vector<Slot> slots(window);
  std::size_t added = 0;
  std::size_t running = 0;
  auto start = [&](Slot& slot) {
    slot.easy.reset(curl_easy_init());
    slot.body.clear();
    CURL* const e = slot.easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &slot.body);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &slot);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_multi_add_handle(multi.get(), e);
    ++added;
    ++running;
  };
  for (auto& slot : slots) {
    if (added == gets) break;
    start(slot);
  }
  Tally t;
  // Each get ends within its time limit; this bounds the whole run besides.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs) * 10;
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    int still = 0;
    curl_multi_perform(multi.get(), &still);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* const e = m->easy_handle;
      const CURLcode result = m->data.result;  // NOLINT(cppcoreguidelines-pro-type-union-access)
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      void* mine = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &mine);
      Slot* const slot = static_cast<Slot*>(mine);
      t.ok += result == CURLE_OK && status == 200;
      t.bytes += slot->body.size();
      curl_multi_remove_handle(multi.get(), e);
      slot->easy.reset();
      --running;
      if (added < gets) start(*slot);
    }
    if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  const long fds = OpenFds();
  for (auto& slot : slots) {
    if (slot.easy) curl_multi_remove_handle(multi.get(), slot.easy.get());
  }
  return Report(t, gets, fds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && (args[0] == "orvex" || args[0] == "raw")) {
    const auto gets = static_cast<std::size_t>(std::stoul(args[2]));
    const auto window = static_cast<std::size_t>(std::stoul(args[3]));
    if (window == 0) return 2;
    return args[0] == "orvex" ? Orvex(args[1], gets, window) : Raw(args[1], gets, window);
  }
  std::cerr << "usage: orvex-bench-window orvex|raw URL GETS WINDOW\n";
  return 2;
}
