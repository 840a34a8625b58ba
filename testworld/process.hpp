// Running programs from tests and from the test host: started one way,
// bounded in time, output captured.

#ifndef ORVEX_TEST_PROCESS_HPP
#define ORVEX_TEST_PROCESS_HPP

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvex_test {

struct RunResult {
  int status = -1;         // exit status; 128 + signal when killed by one
  bool timed_out = false;  // killed because it outlived its limit
  std::string out;
  std::string err;
  std::chrono::milliseconds wall{0};  // from the start until it exited or was killed
};

// Runs argv[0] (searched in PATH) with the given arguments and no input, in
// a process group of its own. The limit holds on the process, whatever its
// pipes do: past it, the process and its group are killed. Once it has
// ended, output that something it started still holds open is read for a
// short while more (a fraction of a second), then whatever is left of its
// group is killed too, so nothing a run starts outlives it. Its standard
// output is captured into `out`, unless `child_stdout` gives a descriptor of
// the caller's to hand it instead, or -1 to start it with its standard
// output closed. Throws when the program cannot be started.
RunResult Run(const std::vector<std::string>& argv,
              std::chrono::milliseconds limit = std::chrono::milliseconds(30000),
              std::optional<int> child_stdout = std::nullopt);

// Where a started program's standard streams come from, and its group.
struct Spawning {
  int in = 0;  // descriptors that become its 0, 1 and 2; -1 leaves one closed
  int out = 1;
  int err = 2;
  bool own_group = false;  // leads a process group of its own
};

// Starts argv[0] (searched in PATH) with a clear signal mask and SIGPIPE at
// its default, and returns its pid; the caller waits for it. Safe to call
// while other threads run. Throws when it cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, const Spawning& how = {});

// The path of this process's own program, for running it again (from
// /proc/self/exe); empty when it cannot be read.
std::string ThisProgram();

// Waits until the process has ended; its exit status, or 128 + the signal
// that killed it.
int Wait(pid_t pid);

}  // namespace orvex_test

#endif  // ORVEX_TEST_PROCESS_HPP
