#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "files.hpp"

extern char** environ;

namespace orvex_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long output is still read once the program itself has ended.
constexpr milliseconds kDrain{200};

// Whether the process has ended, leaving it unreaped: while it is a zombie
// its pid, and so its group's id, cannot be given to another process.
bool Ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

int StatusOf(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const Spawning& how) {
  if (argv.empty()) throw std::invalid_argument("Spawn: no program");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int from[3] = {how.in, how.out, how.err};
  for (int target = 0; target < 3; ++target) {
    if (from[target] < 0) {
      posix_spawn_file_actions_addclose(&actions, target);
    } else if (from[target] != target) {
      posix_spawn_file_actions_adddup2(&actions, from[target], target);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (how.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A test process ignores SIGPIPE for its servers; what it starts must not inherit that.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(failed));
  return pid;
}

std::string ThisProgram() {
  std::vector<char> path(4096);
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw SystemError("waitpid");
  }
  return StatusOf(status);
}

RunResult Run(const std::vector<std::string>& argv, milliseconds limit, std::optional<int> child_stdout) {
  // A standard output handed over is not captured.
  std::optional<Pipe> out;
  if (!child_stdout) out.emplace();
  Pipe err;
  const Fd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (nothing.get() < 0) throw SystemError("/dev/null");

  RunResult result;
  const auto start = Clock::now();
  const pid_t pid =
      Spawn(argv, {nothing.get(), child_stdout ? *child_stdout : out->writer(), err.writer(), true});
  if (out) out->close(1);
  err.close(1);
  // Readable once the process has ended, so that the wait needs no pipe.
  // Without one (kernels before 5.3), the loop below looks every 10 ms.
  const Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  Pipe* const pipes[2] = {out ? &*out : nullptr, &err};
  std::string* const sinks[2] = {&result.out, &result.err};
  auto open = [&](int i) { return pipes[i] != nullptr && pipes[i]->reader() >= 0; };
  // Waits up to `wait_ms` for output (or the end, with `watch_end`) and
  // reads what is there; a pipe at its end is closed.
  auto pump = [&](long wait_ms, bool watch_end) {
    pollfd fds[3];
    int which[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!open(i)) continue;
      fds[n] = {pipes[i]->reader(), POLLIN, 0};
      which[n++] = i;
    }
    if (watch_end && ended.get() >= 0) {
      fds[n] = {ended.get(), POLLIN, 0};
      which[n++] = -1;
    }
    if (::poll(fds, n, static_cast<int>(wait_ms)) <= 0) return;
    for (nfds_t k = 0; k < n; ++k) {
      if (which[k] < 0 || fds[k].revents == 0) continue;
      char buf[65536];
      const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[which[k]]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        pipes[which[k]]->close(0);
      }
    }
  };

  const auto deadline = start + limit;
  while (!Ended(pid)) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);  // in case it left its group
      break;
    }
    pump(ended.get() >= 0 ? left : std::min(left, 10L), true);
  }
  result.wall = std::chrono::duration_cast<milliseconds>(Clock::now() - start);

  const auto drained = Clock::now() + kDrain;
  while (open(0) || open(1)) {
    const auto left = std::chrono::duration_cast<milliseconds>(drained - Clock::now()).count();
    if (left <= 0) break;
    pump(left, false);
  }
  // Whatever it started and left behind in its group ends with the run.
  ::kill(-pid, SIGKILL);
  result.status = Wait(pid);
  return result;
}

}  // namespace orvex_test
