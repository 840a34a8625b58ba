// orvex-fetch: four fetches of one web API URL at once, each through a client
// of its own with a 600 ms limit; the bodies are printed in launch order.

#include <orvex/curl.hpp>

#include <csignal>
#include <exception>
#include <future>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "fetch.hpp"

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

}  // namespace

int main() {
  // Four threads saving and restoring SIGPIPE around their transfers can
  // leave one of them unprotected; ignoring it once for the process cannot.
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
    status = orvex_fetch::PrintInOrder(pending, std::cout, std::cerr);
  }

  if (initialise) {
    curl_global_cleanup();
  }
  return status;
}
