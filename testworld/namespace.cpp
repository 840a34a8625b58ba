#include "namespace.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "process.hpp"

namespace orvex_test {
namespace {

namespace fs = std::filesystem;

void BringUpLoopback() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw SystemError("socket");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  if (up) {
    req.ifr_flags |= IFF_UP;
    up = ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  }
  const auto error = SystemError("cannot bring lo up");
  ::close(s);
  if (!up) throw error;
}

std::string CurlDefault(CURLINFO what) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) throw std::runtime_error("curl_easy_init failed");
  char* path = nullptr;
  curl_easy_getinfo(easy, what, &path);
  std::string found = path != nullptr ? path : "";
  curl_easy_cleanup(easy);
  return found;
}

// Run by root: root in here is root outside, and uid and gid 65534 (nobody)
// are mapped too, so that a program can drop to a user that file modes
// bind. Only a process outside may map more than its own ids: a child
// writes the maps once this process is inside.
void EnterAsRootWithNobody() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw SystemError("pipe2");
  const pid_t self = ::getpid();
  const pid_t mapper = ::fork();
  if (mapper < 0) {
    const auto error = SystemError("fork");
    ::close(ready[0]);
    ::close(ready[1]);
    throw error;
  }
  if (mapper == 0) {
    ::close(ready[1]);
    char go = 0;
    if (::read(ready[0], &go, 1) != 1) ::_exit(1);
    const std::string maps = "0 0 1\n65534 65534 1\n";
    for (const char* map : {"uid_map", "gid_map"}) {
      const std::string path = "/proc/" + std::to_string(self) + "/" + map;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, maps.data(), maps.size()) != static_cast<ssize_t>(maps.size())) ::_exit(1);
      ::close(fd);
    }
    ::_exit(0);
  }
  ::close(ready[0]);
  const bool entered = ::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) == 0;
  const auto error = SystemError("cannot make user, network and mount namespaces");
  if (entered) static_cast<void>(::write(ready[1], "1", 1));
  ::close(ready[1]);
  int status = 0;
  while (::waitpid(mapper, &status, 0) < 0 && errno == EINTR) {
  }
  if (!entered) throw error;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("cannot map the namespace's ids");
}
// What TrustAlso and TrustOnly lay over libcurl's defaults.
void Trust(const std::string& ca, const std::string& workdir, bool with_system);

}  // namespace

std::optional<std::string> NamespacesUnavailable() {
  try {
    const RunResult r = Run(Unshared({"true"}), std::chrono::milliseconds(10000));
    if (r.status == 0) return std::nullopt;
    return "user, network and mount namespaces are not available here (unshare said: " + r.err + ")";
  } catch (const std::exception& e) {
    return std::string("cannot run unshare: ") + e.what();
  }
}

std::vector<std::string> Unshared(std::vector<std::string> argv) {
  std::vector<std::string> full = {"unshare", "--user", "--map-root-user", "--net", "--mount"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

void EnterNamespaces() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (uid == 0 && gid == 0) {
    EnterAsRootWithNobody();
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
      throw SystemError("cannot make user, network and mount namespaces");
    }
    // Root in here is the caller outside; setgroups must be denied before
    // an unprivileged process may map its group.
    WriteFile("/proc/self/setgroups", "deny");
    WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // Our mounts must stay inside, whatever the parent's propagation.
  // The kernel ignores the type of a propagation change or a bind mount;
  // valgrind, which may run the caller, still reads it.
  if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
    throw SystemError("cannot make / private");
  BringUpLoopback();
}

// The directory itself is removed by TempDir, once the tmpfs is gone.
PrivateDir::PrivateDir() : TempDir("orvex-world") {
  if (::mount("tmpfs", path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
    throw SystemError("cannot mount a tmpfs on " + path());
}

PrivateDir::~PrivateDir() {
  ::umount2(path().c_str(), MNT_DETACH);
}

TrustingNamespace::TrustingNamespace(Trust trust) : certs_(MakeCerts(dir_.path(), "localhost")) {
  if (trust == Trust::kAlso) {
    TrustAlso(certs_.ca, dir_.path());
  } else {
    TrustOnly(certs_.ca, dir_.path());
  }
}

void BindOver(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), "none", MS_BIND, nullptr) != 0) {
    throw SystemError("cannot bind " + source + " over " + target);
  }
}

void TrustAlso(const std::string& ca, const std::string& workdir) {
  Trust(ca, workdir, true);
}

void TrustOnly(const std::string& ca, const std::string& workdir) {
  Trust(ca, workdir, false);
}

namespace {

void Trust(const std::string& ca, const std::string& workdir, bool with_system) {
  const std::string bundle = CurlDefault(CURLINFO_CAINFO);
  const std::string dir = CurlDefault(CURLINFO_CAPATH);
  if (bundle.empty() && dir.empty())
    throw std::runtime_error("libcurl names no default CA bundle or directory");

  std::string system;
  const std::string system_file = !bundle.empty() ? bundle : dir + "/ca-certificates.crt";
  if (with_system && fs::exists(system_file)) system = ReadFile(system_file);
  const std::string name = !bundle.empty() ? fs::path(bundle).filename().string() : "ca-certificates.crt";
  const std::string certs = workdir + "/certs";
  fs::create_directory(certs);
  WriteFile(certs + "/" + name, system + "\n" + ReadFile(ca));

  if (!dir.empty()) BindOver(certs, dir);
  if (!bundle.empty() && fs::path(bundle).parent_path() != fs::path(dir))
    BindOver(certs + "/" + name, bundle);
}

}  // namespace

void TrustTheDebianWay(const std::string& ca, const std::string& workdir) {
  const std::string tool = "/usr/sbin/update-ca-certificates";
  const std::string etc = "/etc/ssl/certs";
  const std::string local = "/usr/local/share/ca-certificates";
  if (!fs::exists(tool) || !fs::is_directory(etc) || !fs::is_directory(local)) {
    throw std::runtime_error("no update-ca-certificates, " + etc + " or " + local + " here");
  }
  const auto copy = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  fs::copy(etc, workdir + "/etc-certs", copy);
  fs::copy(local, workdir + "/local-certs", copy);
  fs::copy_file(ca, workdir + "/local-certs/orvex-test-ca.crt");
  BindOver(workdir + "/etc-certs", etc);
  BindOver(workdir + "/local-certs", local);
  // No hooks: they would rebuild other stores (Java's), not the ones libcurl reads.
  const RunResult r = Run({tool, "--hooksdir", workdir + "/no-hooks"});
  if (r.status != 0) throw std::runtime_error("update-ca-certificates failed: " + r.err);
}

DnsBlackhole::DnsBlackhole() {
  udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (udp_ < 0 || tcp_ < 0 || ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp_, 16) != 0) {
    const auto error = SystemError("cannot bind 127.0.0.1:53");
    if (udp_ >= 0) ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
    throw error;
  }
  // Queries that nobody reads just fill the socket's buffer: the same to
  // the resolver as a server that never answers.
}

DnsBlackhole::~DnsBlackhole() {
  ::close(udp_);
  ::close(tcp_);
}

}  // namespace orvex_test
