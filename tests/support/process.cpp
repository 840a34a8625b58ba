/*
 * Starts child programs with posix_spawnp, drains their output through poll against a deadline and
 * folds the wait status into one number. The namespace check and the certificate maker both go
 * through Run and take a status of 0 as success, but one returns the reason for a failure as text
 * and the other throws it. The temporary directory and the file helpers give such runs a place for
 * their files.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace orvex_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

RunResult Run(const std::vector<std::string>& argv, milliseconds limit, std::optional<int> child_stdout) {
  int out[2];
  int err[2];
  // Close-on-exec drops these descriptors in the child, while the copies that dup2 puts on 1 and 2
  // survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // In the two other cases the child keeps no write end of the out pipe, so that pipe reaches end
  // of file and the captured text stays empty.
  if (!child_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else if (*child_stdout >= 0) {
    posix_spawn_file_actions_adddup2(&actions, *child_stdout, 1);
  } else {
    posix_spawn_file_actions_addclose(&actions, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a timeout also ends what it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid) reach
  // it.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals are inherited through exec, so both are reset, whatever the
  // calling process has set.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> args;
  // The pointers refer to argv's own strings, and argv must hold at least the program's name.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  RunResult result;
  const auto start = Clock::now();
  pid_t pid = 0;
  // The error comes back as the return value, not in errno.
  const int spawned = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  // The parent's write ends are closed below too: while it held one, the loop would never see end
  // of file.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(spawned));
  }

  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  const auto deadline = start + limit;
  while (open > 0) {
    // Cut to whole milliseconds, so 0.4 ms left counts as 0 and ends the run.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hangup also sets revents, and the read then returns 0, which retires the pipe. poll
      // skips entries whose descriptor is -1.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      // One read per ready pipe and pass, so neither pipe holds up the other or the deadline
      // check. 200000 bytes take at least four reads.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.wall = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  // Exit code 3 stays 3; death by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> Unshared(std::vector<std::string> argv) {
  std::vector<std::string> full = {"unshare", "--user", "--map-root-user", "--net", "--mount"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// A missing unshare makes Run throw, which becomes a reason here too.
std::optional<std::string> NamespacesUnavailable() {
  try {
    const RunResult r = Run(Unshared({"true"}), milliseconds(10000));
    if (r.status == 0) return std::nullopt;
    return "user, network and mount namespaces are not available here (unshare said: " + r.err + ")";
  } catch (const std::exception& e) {
    return std::string("cannot run unshare: ") + e.what();
  }
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvex-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string must be writable.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing brings write errors out here; a failed open is caught by the same test.
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TestCerts MakeCerts(const std::string& dir, const std::string& host, const std::string& name) {
  const TestCerts c{dir + "/" + name + "ca.pem", dir + "/" + name + "cert.pem", dir + "/" + name + "key.pem"};
  const std::string ca_key = dir + "/" + name + "ca-key.pem";
  const std::string csr = dir + "/" + name + "cert.csr";
  const std::string ext = dir + "/" + name + "cert.ext";
  // Signing reads the extensions from this file, so the host name must stand here as well as in
  // the subject.
  WriteFile(ext, "subjectAltName=DNS:" + host +
                     "\nbasicConstraints=CA:FALSE\n"
                     "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       ca_key, "-out", c.ca, "-days", "2", "-subj", "/CN=orvex throwaway test CA " + name},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", c.key,
       "-out", csr, "-subj", "/CN=" + host},
      {"openssl", "x509", "-req", "-in", csr, "-CA", c.ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
       c.cert, "-days", "2", "-extfile", ext},
  };
  // Order matters: signing needs the CA and the request from the first two steps.
  for (const auto& step : steps) {
    const RunResult r = Run(step);
    if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
  }
  return c;
}

}  // namespace orvex_test
