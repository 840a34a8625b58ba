// The fetch program's printing step, driven with tasks of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fetch.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(PrintInOrder, PrintsInLaunchOrderWhenTasksFinishInReverse) {
  const std::vector<std::string> bodies = {"first", "sec\0nd"s, "", "fourth\n"};
  std::vector<std::promise<std::string>> promises(bodies.size());
  std::vector<std::future<std::string>> pending;
  for (auto& p : promises) pending.push_back(p.get_future());

  // The last launched finishes first; the printer must still wait for the first.
  std::thread finisher([&] {
    for (std::size_t i = bodies.size(); i-- > 0;) {
      std::this_thread::sleep_for(20ms);
      promises[i].set_value(bodies[i]);
    }
  });
  std::ostringstream out;
  std::ostringstream err;
  const int status = orvex_fetch::PrintInOrder(pending, out, err);
  finisher.join();

  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.str(), "first\n\nsec\0nd\n\n\n\nfourth\n\n\n"s);
  EXPECT_EQ(err.str(), "");
}

TEST(PrintInOrder, AFailedTaskPrintsEmptyInItsPlaceAndIsReported) {
  std::vector<std::future<std::string>> pending;
  pending.push_back(std::async(std::launch::async, [] { return std::string("a"); }));
  pending.push_back(
      std::async(std::launch::async, []() -> std::string { throw std::runtime_error("boom"); }));
  std::promise<std::string> not_started;
  not_started.set_exception(std::make_exception_ptr(
      std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))));
  pending.push_back(not_started.get_future());
  pending.push_back(std::async(std::launch::async, [] { return std::string("d"); }));

  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(orvex_fetch::PrintInOrder(pending, out, err), 1);
  EXPECT_EQ(out.str(), "a\n\n\n\n\n\nd\n\n");
  const std::string messages = err.str();
  EXPECT_NE(messages.find("task 2 failed: boom\n"), std::string::npos) << messages;
  EXPECT_NE(messages.find("task 3 failed: "), std::string::npos) << messages;
  EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 2) << messages;
}

}  // namespace
