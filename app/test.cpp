// orvex-fetch: four fetches of one web API URL at once, each through a client
// of its own with a 600 ms limit; the bodies are printed in launch order.

#include <orvex/curl.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <future>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "print.hpp"
#include "target.hpp"

namespace {

const auto fetch = [] {
  orvex::Curl client;
  client.timeout(orvex_fetch::kTimeoutMs);
  return client.get(orvex_fetch::kUrl);
};

// Launches the task at once on a thread of its own; a launch that fails
// yields a future holding that failure, so it is reported in its place.
std::future<std::string> Launch() {
  try {
    return std::async(std::launch::async, fetch);
  } catch (...) {
    std::promise<std::string> failed;
    failed.set_exception(std::current_exception());
    return failed.get_future();
  }
}

struct Covered {
  bool stdout_closed = false;
  int error = 0;  // errno of an open that failed, or 0
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no socket or file opened later takes its number and gets what is meant for
// a standard stream.
Covered CoverClosedStandardDescriptors() {
  Covered covered;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    covered.stdout_closed = covered.stdout_closed || fd == 1;
    // The lower ones are open, so this one is the lowest number free.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      covered.error = opened < 0 ? errno : EBADF;
      if (opened >= 0) ::close(opened);
      break;
    }
  }
  return covered;
}

}  // namespace

int main() {
  // First of all: a closed standard descriptor is the first number the next
  // open or socket takes, and a body could end up written into a socket.
  const Covered covered = CoverClosedStandardDescriptors();
  if (covered.error != 0) {
    std::cerr << "orvex-fetch: cannot open /dev/null: " << std::generic_category().message(covered.error)
              << '\n';
    return 1;
  }
  if (covered.stdout_closed) {
    std::cerr << "orvex-fetch: standard output is closed\n";
    return 1;
  }

  // Four threads saving and restoring SIGPIPE around their transfers can
  // leave one of them unprotected; ignoring it once for the process cannot.
  // A reader that has gone is then an EPIPE, reported as a write error.
  std::signal(SIGPIPE, SIG_IGN);

  // Where libcurl cannot initialise itself safely from four threads at once,
  // do it here, once, before any of them starts.
  const bool initialise = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_THREADSAFE) == 0;
  if (initialise) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }

  int status = 0;
  {
    std::vector<std::future<std::string>> pending;
    // Four appends; a reserve would save nothing worth its line.
    for (int i = 0; i < orvex_fetch::kTasks; ++i) {
      pending.push_back(Launch());  // NOLINT(performance-inefficient-vector-operation)
    }
    orvex_fetch::FdOutput out(STDOUT_FILENO);
    status = orvex_fetch::PrintInOrder(pending, out, std::cerr);
  }

  if (initialise) {
    curl_global_cleanup();
  }
  return status;
}
