// Many gets at once: a Batch (in rounds, and as a window whose done adds
// the next get) against 16 threads of reuse(true) clients, raw
// libcurl's multi interface, curl --parallel and Go's net/http, each in a
// process of its own, timed and measured (wall, CPU, peak RSS) by this
// program, which runs under orvex-testhost's nginx (HTTPS, HTTP/2):
//
//   orvex-testhost nginx --body-file 1KiB -- orvex-bench-batch run ROUNDS GO ORVEX-FETCH
//
// The runner interleaves the clients round by round and records (record.hpp)
// one object per client and round: {"workload", "client", "round", "status",
// "wall_ms", "cpu_ms", "rss_kib", "connections"}, then the cancel latency and
// the sink's peak. bench/measure.py's batch section runs it, on 2 CPUs and
// unpinned; bench/report.py makes the tables.
//
//   orvex-bench-batch worker KIND URL GETS AT-ONCE   one measured client (KIND:
//                                                    batch, window, threads,
//                                                    raw-multi, raw-rounds ...)
//   orvex-bench-batch cancel URL                     cancel latency, recorded
//   orvex-bench-batch sink URL BYTES                 a sink's peak, recorded

#include <orvex/batch.hpp>
#include <orvex/curl.hpp>

#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "record.hpp"
#include "testworld/server.hpp"
#include "testworld/world.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Keeps the fraction: 1500 microseconds give 1.5.
double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Scans the kernel's status text for the peak resident size. For "VmHWM:    5124 kB", stol skips
// the blanks after the six-character label and stops at the unit, giving 5124. The answer is -1
// when there is no such line.
long OwnPeakKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A libcurl write callback: `user` must point to a std::size_t, which gains the piece's size.
// Returning anything but the full size would make libcurl end the transfer with CURLE_WRITE_ERROR.
std::size_t Discard(char* /*data*/, std::size_t size, std::size_t count, void* user) {
  *static_cast<std::size_t*>(user) += size * count;
  return size * count;
}

// ---------------------------------------------------------------------------
// The clients

int FailIfShort(std::size_t ok, std::size_t gets) {
  // The value becomes the worker's exit status, which the runner stores in the record's "status".
  // The message goes to stderr because Measure captures stdout.
  if (ok == gets) return 0;
  std::cerr << ok << " of " << gets << " gets succeeded\n";
  return 1;
}

// Works in rounds: up to `at_once` clients are added, performed together, then checked before the
// next round starts. With 1000 gets at 16 at once that is 62 full rounds and a last one of 8.
int Batch(const std::string& url, std::size_t gets, std::size_t at_once, bool limit) {
  orvex::Batch batch;
  if (limit) batch.maxconnections(at_once);
  // Made once and added again in each round, so the cost of making clients is not paid per get.
  std::vector<orvex::Curl> clients(at_once);
  std::size_t ok = 0;
  for (std::size_t done = 0; done < gets;) {
    const std::size_t round = std::min(at_once, gets - done);
    for (std::size_t i = 0; i < round; ++i) batch.add(clients[i], url);
    batch.perform();
    for (std::size_t i = 0; i < round; ++i)
      ok += clients[i].lastresult() == CURLE_OK && clients[i].laststatus() == 200;
    done += round;
  }
  return FailIfShort(ok, gets);
}

// A stream of gets through one perform: `at_once` clients, each get's done
// adding the next, as raw multi keeps its handles in flight.
int Window(const std::string& url, std::size_t gets, std::size_t at_once, bool limit) {
  orvex::Batch batch;
  if (limit) batch.maxconnections(at_once);
  std::vector<orvex::Curl> clients(std::min(at_once, gets));
  std::size_t added = 0;
  std::size_t ok = 0;
  for (auto& c : clients) batch.add(c, url), ++added;
  batch.perform([&](orvex::Curl& c) {
    ok += c.lastresult() == CURLE_OK && c.laststatus() == 200;
    if (added < gets) batch.add(c, url), ++added;
  });
  return FailIfShort(ok, gets);
}

// The threads share one ticket counter instead of a fixed split, so a faster thread takes more
// gets. The lambdas capture locals by reference, which holds because the threads are joined before
// the function returns.
int Threads(const std::string& url, std::size_t gets, std::size_t at_once) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> ok{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < at_once; ++t) {
    threads.emplace_back([&] {
      // Made inside the thread, so no client is shared between threads.
      orvex::Curl client;
      client.reuse(true);
      // Each thread leaves on its first ticket past the end, so for 1000 gets and 16 threads the
      // counter stops at 1016 while exactly 1000 gets are made.
      while (next++ < gets) {
        client.get(url);
        if (client.lastresult() == CURLE_OK && client.laststatus() == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  return FailIfShort(ok, gets);
}

// The usual raw program: `at_once` handles kept in flight, each re-added
// with its options as they were, PIPEWAIT so that they wait for the one
// connection.
int RawMulti(const std::string& url, std::size_t gets, std::size_t at_once, bool limit) {
  CURLM* const multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Transfers over the cap wait inside libcurl until a connection is free. The runner asks for it
  // with its HTTP/1.1 server, where a connection carries one transfer at a time.
  if (limit) curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(at_once));
  std::vector<CURL*> handles;
  // Sized before any address is taken and not resized afterwards, since each handle keeps a
  // pointer to its own element.
  std::vector<std::size_t> bytes(at_once);
  std::size_t started = 0;
  std::size_t ok = 0;
  // Stops at whichever comes first, so 5 gets at 16 at once make 5 handles.
  for (std::size_t i = 0; i < at_once && started < gets; ++i, ++started) {
    CURL* const easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes[i]);
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    handles.push_back(easy);
    curl_multi_add_handle(multi, easy);
  }
  // Starts above zero to enter the loop; curl_multi_perform then overwrites it with the number of
  // unfinished transfers.
  int running = 1;
  while (running > 0 || started < gets) {
    curl_multi_perform(multi, &running);
    int left = 0;
    // One perform can finish several transfers, so the message queue is emptied before waiting
    // again.
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      ok += m->data.result == CURLE_OK && status == 200;  // NOLINT(cppcoreguidelines-pro-type-union-access)
      // Copied out first, because the message `m` points to does not survive
      // curl_multi_remove_handle.
      CURL* const easy = m->easy_handle;
      curl_multi_remove_handle(multi, easy);
      // A finished handle has to leave the multi handle before it can be added again; adding it
      // starts a new transfer with the same options.
      if (started < gets) {
        ++started;
        curl_multi_add_handle(multi, easy);
        // The count from curl_multi_perform predates this handle. With 2 gets at 1 at once, the
        // first ends with `running` at 0 and `started` becomes 2; without this line the loop would
        // stop there and the second get would never run.
        running = 1;
      }
    }
    // Sleeps until a socket is ready or a libcurl timer is due, at most 1000 ms, instead of
    // spinning on perform.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Each handle was removed from the multi handle when its last transfer ended, so it can be freed
  // here, ahead of the multi handle itself.
  for (CURL* easy : handles) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  return FailIfShort(ok, gets);
}

// Raw multi in rounds: `at_once` fresh handles added, all waited for, again;
// the shape of a batch's performs, to tell the rounds' cost from the batch's.
int RawRounds(const std::string& url, std::size_t gets, std::size_t at_once, bool limit) {
  // Outlives the rounds on purpose: the connection pool belongs to the multi handle, so the fresh
  // easy handles of a later round can still reuse open connections.
  CURLM* const multi = curl_multi_init();
  if (limit) curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(at_once));
  std::size_t ok = 0;
  std::vector<std::size_t> bytes(at_once);
  for (std::size_t done = 0; done < gets;) {
    const std::size_t round = std::min(at_once, gets - done);
    // New for each round, so 1000 gets create and free 1000 easy handles, where RawMulti at 16 at
    // once makes do with 16.
    std::vector<CURL*> handles;
    for (std::size_t i = 0; i < round; ++i) {
      CURL* const easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes[i]);
      curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      handles.push_back(easy);
      curl_multi_add_handle(multi, easy);
    }
    int running = 1;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Results are read before the handles are removed, since removing a handle also discards its
    // queued message.
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      ok += m->msg == CURLMSG_DONE &&
            m->data.result == CURLE_OK;  // NOLINT(cppcoreguidelines-pro-type-union-access)
    }
    for (CURL* easy : handles) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    done += round;
  }
  curl_multi_cleanup(multi);
  return FailIfShort(ok, gets);
}

// One batch of the program's four fetches (its clients, its limit).
int FetchBatch(const std::string& url) {
  // The task count and time limit come from the shared target, not from the worker's GETS and
  // AT-ONCE arguments, which are parsed but not passed here.
  const auto& t = orvex_test::Target();
  std::vector<orvex::Curl> clients(static_cast<std::size_t>(t.tasks));
  orvex::Batch batch;
  for (auto& c : clients) {
    c.timeout(t.timeout_ms);
    batch.add(c, url);
  }
  batch.perform();
  std::string out;
  std::size_t ok = 0;
  for (const auto& c : clients) {
    // Each body is followed by two LFs, in client order, the same layout as PrintInOrder writes.
    out += c.lastbody() + "\n\n";
    ok += c.lastresult() == CURLE_OK;
  }
  // Goes to descriptor 1, which is the runner's pipe under Measure, so the cost of handing over
  // the output is part of the measurement.
  if (::write(1, out.data(), out.size()) < 0) return 1;
  return FailIfShort(ok, clients.size());
}

// From cancel() on another thread to the return of a perform of 16 stalled
// gets, 30 times.
int Cancel(const std::string& url) {
  // The batch and its 16 clients serve all 30 rounds, so each round after the first also depends
  // on a cancelled batch being usable again.
  orvex::Batch batch;
  std::vector<orvex::Curl> clients(16);
  std::vector<double> latencies;
  for (int round = 0; round < 30; ++round) {
    for (auto& c : clients) batch.add(c, url);
    // Written by the cancelling thread and read by this one; it holds a raw tick count, turned
    // back into a time point for the subtraction.
    std::atomic<Clock::rep> asked{0};
    std::thread canceller([&] {
      // Gives perform 100 ms to get its transfers under way before they are cancelled.
      std::this_thread::sleep_for(milliseconds(100));
      // Stamped before the call, so the latency includes the time spent in cancel() itself.
      asked = Clock::now().time_since_epoch().count();
      batch.cancel();
    });
    batch.perform();
    const auto returned = Clock::now();
    // Joined before `asked` is read and before the next round uses the batch, so a late cancel
    // cannot reach into that round.
    canceller.join();
    latencies.push_back(Ms(returned - Clock::time_point(Clock::duration(asked.load()))));
    // A get that ended in another way, such as a failed connection, would mean that perform did
    // not return because of the cancel, so the timing is given up.
    for (const auto& c : clients) {
      if (c.lastresult() != CURLE_ABORTED_BY_CALLBACK) {
        std::cerr << "a stalled get ended with " << c.lastresult() << '\n';
        return 1;
      }
    }
  }
  // Sorted for the two figures below: of 30 values, index 15 is the upper of the two middle ones
  // and the last is the worst.
  std::sort(latencies.begin(), latencies.end());
  return orvex_bench::Record()
                 .add("workload", "cancel")
                 .add("median_ms", latencies[latencies.size() / 2])
                 .add("worst_ms", latencies.back())
                 .write()
             ? 0
             : 1;
}

// An endless body through a sink with no cap, until `total` bytes.
int Sink(const std::string& url, std::size_t total) {
  orvex::Curl client;
  std::size_t seen = 0;
  // Returning false ends the otherwise endless transfer. The piece that crosses the limit is
  // counted whole, so `seen` can end above `total`.
  client.sink([&](std::string_view piece) {
    seen += piece.size();
    return seen < total;
  });
  // The peak can only rise, so reading it before and after the get shows how much the transfer
  // added.
  const long before = OwnPeakKib();
  const auto start = Clock::now();
  client.get(url);
  const auto took = Clock::now() - start;
  const bool written = orvex_bench::Record()
                           .add("workload", "sink")
                           .add("bytes", static_cast<double>(seen))
                           .add("result", static_cast<double>(client.lastresult()))
                           .add("peak_before_kib", static_cast<double>(before))
                           .add("peak_after_kib", static_cast<double>(OwnPeakKib()))
                           .add("seconds", Ms(took) / 1000)
                           .write();
  // CURLE_WRITE_ERROR is the success case here: it is how libcurl reports a transfer stopped by
  // its receiver. Any other result means that the sink did not end it.
  return written && seen >= total && client.lastresult() == CURLE_WRITE_ERROR ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The runner

std::string Self() {
  // readlink adds no terminating null, so the string is built from the returned length. The answer
  // is empty on failure.
  std::vector<char> path(4096);
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

// `status` is the exit code, or 128 plus the signal number for a child killed by a signal.
struct Measured {
  int status = -1;
  double wall_ms = 0, cpu_ms = 0;
  long rss_kib = 0;
  std::string out;
};

// Runs `argv` with its stdout into a pipe; wall time, its CPU and peak RSS.
Measured Measure(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Ends the whole runner, not just this measurement.
  if (::pipe(pipe_fds) != 0) std::exit(125);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // execvp needs a null-terminated array of pointers. They point into the child's own copy of
    // `argv`, which lasts until the exec replaces the process.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached when the exec failed. _Exit skips the exit handlers and stream flushes inherited
    // from the runner, so its buffered output is not written twice; 127 is what shells use for a
    // command not found.
    std::_Exit(127);
  }
  ::close(pipe_fds[1]);
  Measured m;
  char buffer[65536];
  // Read to the end before waiting: a child that writes more than the pipe holds would otherwise
  // block, with the runner stuck in wait4. The end is seen because the parent has closed its own
  // copy of the write end.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    m.out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  // Filled by wait4 for this one child, so earlier clients do not add to its CPU time or peak.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // Covers the fork, the exec and the exit as well as the gets, since it is taken once the child
  // has been reaped.
  m.wall_ms = Ms(Clock::now() - start);
  // Seconds and microseconds to milliseconds: 1 s and 250000 us give 1250.
  auto tv = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  m.cpu_ms = tv(usage.ru_utime) + tv(usage.ru_stime);
  // Linux reports ru_maxrss in KiB, so no conversion is needed.
  m.rss_kib = usage.ru_maxrss;
  // A child killed by signal 9 gives 137.
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

// Lines of nginx's access log so far.
std::vector<std::string> LogLines() {
  // Rereads the whole file on each call; a log that cannot be opened gives no lines.
  const char* world = std::getenv("ORVEX_TESTHOST_WORLD");
  std::ifstream log(std::string(world != nullptr ? world : "") + "/nginx/access.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

// Takes the text before the first space of each line as the connection's identity and counts the
// distinct ones from index `from` on. New lines starting with 7, 7 and 9 give 2. The count belongs
// to one client because the runner starts them one at a time.
std::size_t ConnectionsSince(std::size_t from) {
  const auto lines = LogLines();
  std::set<std::string> connections;
  for (std::size_t i = from; i < lines.size(); ++i)
    connections.insert(lines[i].substr(0, lines[i].find(' ')));
  return connections.size();
}

int Run(int rounds, const std::string& go, const std::string& fetch) {
  const auto& t = orvex_test::Target();
  const std::string self = Self();
  const char* world = std::getenv("ORVEX_TESTHOST_WORLD");
  const std::string ca = std::string(world != nullptr ? world : "") + "/ca.pem";
  constexpr std::size_t kGets = 1000;
  constexpr std::size_t kAtOnce = 16;

  // HTTP/1.1 on loopback, connections kept; a server that never answers.
  orvex_test::Reply kept;
  kept.body = std::string(1024, 'x');
  kept.keepalive = true;
  orvex_test::Server plain(kept);
  orvex_test::Reply silent;
  silent.action = orvex_test::Reply::Action::kSilent;
  orvex_test::Server stalled(silent);
  orvex_test::Reply endless;
  endless.shared_body = std::make_shared<const std::string>(std::size_t{64} << 10, 'e');
  endless.action = orvex_test::Reply::Action::kEndless;
  orvex_test::Server sinkserver(endless);

  // curl's own parallel transfers of the same URL.
  const std::string config = std::string(world != nullptr ? world : "/tmp") + "/curl.config";
  {
    std::ofstream out(config);
    for (std::size_t i = 0; i < kGets; ++i) out << "url = \"" << t.url << "\"\noutput = \"/dev/null\"\n";
  }

  struct Client {
    std::string workload, name;
    std::vector<std::string> argv;
    bool h2;  // its connections are counted in nginx's log
  };
  const std::string gets = std::to_string(kGets);
  const std::string at_once = std::to_string(kAtOnce);
  std::vector<Client> clients = {
      {"h2", "batch", {self, "worker", "batch", t.url, gets, at_once}, true},
      {"h2", "window", {self, "worker", "window", t.url, gets, at_once}, true},
      {"h2", "threads", {self, "worker", "threads", t.url, gets, at_once}, true},
      {"h2", "raw-multi", {self, "worker", "raw-multi", t.url, gets, at_once}, true},
      {"h2", "raw-rounds", {self, "worker", "raw-rounds", t.url, gets, at_once}, true},
      {"h2",
       "curl-parallel",
       {"curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", at_once, "--cacert", ca, "-K",
        config},
       true},
      {"h1", "batch", {self, "worker", "batch-limit", plain.url("/"), gets, at_once}, false},
      {"h1", "window", {self, "worker", "window-limit", plain.url("/"), gets, at_once}, false},
      {"h1", "raw-multi", {self, "worker", "raw-multi-limit", plain.url("/"), gets, at_once}, false},
      {"h1", "raw-rounds", {self, "worker", "raw-rounds-limit", plain.url("/"), gets, at_once}, false},
      {"fetch", "batch", {self, "worker", "fetch-batch", t.url, "4", "4"}, true},
      {"fetch", "orvex-fetch", {fetch}, true},
  };
  if (!go.empty()) clients.push_back({"h2", "go", {go, t.url, gets, at_once, ca}, true});
  for (int round = 0; round < rounds; ++round) {
    for (const auto& c : clients) {
      const std::size_t before = LogLines().size();
      const Measured m = Measure(c.argv);
      const std::size_t connections = c.h2 ? ConnectionsSince(before) : 0;
      const bool written = orvex_bench::Record()
                               .add("workload", c.workload)
                               .add("client", c.name)
                               .add("round", round)
                               .add("status", m.status)
                               .add("wall_ms", m.wall_ms)
                               .add("cpu_ms", m.cpu_ms)
                               .add("rss_kib", static_cast<double>(m.rss_kib))
                               .add("connections", static_cast<double>(connections))
                               .write();
      if (!written) return 1;
    }
  }
  // Their records go where the runner's do; printed ones come back through the pipe.
  for (const auto& argv :
       {std::vector<std::string>{self, "cancel", stalled.url("/")},
        std::vector<std::string>{self, "sink", sinkserver.url("/"), std::to_string(std::size_t{1} << 30)}}) {
    const Measured m = Measure(argv);
    std::cout << m.out << std::flush;
    if (m.status != 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "run") return Run(std::stoi(args[1]), args[2], args[3]);
  if (args.size() == 5 && args[0] == "worker") {
    const std::string& kind = args[1];
    const std::string& url = args[2];
    const auto gets = static_cast<std::size_t>(std::stoul(args[3]));
    const auto at_once = static_cast<std::size_t>(std::stoul(args[4]));
    if (kind == "batch") return Batch(url, gets, at_once, false);
    if (kind == "batch-limit") return Batch(url, gets, at_once, true);
    if (kind == "window") return Window(url, gets, at_once, false);
    if (kind == "window-limit") return Window(url, gets, at_once, true);
    if (kind == "threads") return Threads(url, gets, at_once);
    if (kind == "raw-multi") return RawMulti(url, gets, at_once, false);
    if (kind == "raw-multi-limit") return RawMulti(url, gets, at_once, true);
    if (kind == "fetch-batch") return FetchBatch(url);
    if (kind == "raw-rounds") return RawRounds(url, gets, at_once, false);
    if (kind == "raw-rounds-limit") return RawRounds(url, gets, at_once, true);
  }
  if (args.size() == 2 && args[0] == "cancel") return Cancel(args[1]);
  if (args.size() == 3 && args[0] == "sink") return Sink(args[1], std::stoull(args[2]));
  std::cerr << "usage: see the top of bench/batch_bench.cpp\n";
  return 2;
}
