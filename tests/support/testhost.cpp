// orvex-testhost: stands in for the internet inside a fresh network and mount
// namespace. Run it as the namespace's root (unshare --user --map-root-user
// --net --mount orvex-testhost ...). It brings up loopback, lays a hosts file
// and a CA bundle over the system's (bind mounts, seen only inside), serves
// HTTPS on 127.0.0.1:443 as scripted, runs the program given after "--" with
// this process's standard streams, and exits with its status.
//
// Options:
//   --hosts FILE        bind-mounted over /etc/hosts
//   --ca FILE           a PEM CA certificate trusted besides the system's
//   --debian-ca FILE    the same, added the way Debian's administrators add
//                       one: copied into /usr/local/share/ca-certificates and
//                       update-ca-certificates run, over copies of that
//                       directory and of /etc/ssl/certs (the hashed links,
//                       the per-CA files and the bundle, as the system has
//                       them)
//   --tls CERT KEY      serve HTTPS with this certificate chain and key
//   --body FILE         the body of every answer (default: empty)
//   --reply WORDS       how to answer the next connection; the last one given
//                       serves all later connections. WORDS are
//                       key=value: status=N delay=MS piece=BYTES gap=MS
//                       body=FILE header=NAME:VALUE reset-after=BYTES
//                       action=answer|silent|stall|handshake-stall|reset|endless
//                       keepalive=1 (the connection stays open for more
//                       requests, answered alike) idle=MS (how long it waits
//                       for the next one)
//   --dns-blackhole     /etc/resolv.conf names 127.0.0.1, where a DNS port
//                       takes every query and never answers
//   --peer "CMD ARGS"   instead of the built-in server, start this one (its
//                       words split at spaces) and wait for 127.0.0.1:443
//   --record FILE       on exit, write the requests received there, each
//                       followed by a line "--- end of connection ---"
//   --wall FILE         on exit, write the program's wall time in ms there
//   --timeline FILE     on exit, write one line per connection: when it was
//                       accepted, secured (TLS done), its request read, its
//                       answer begun and the connection ended, in ms since
//                       the program started (-1: never)
// Its own failures are reported on stderr with exit status 125.
//
// orvex-testhost certs DIR HOST writes a throwaway CA (DIR/ca.pem) and a
// certificate for HOST signed by it (DIR/cert.pem, DIR/key.pem), and needs
// no namespace.

#include <curl/curl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.hpp"
#include "server.hpp"

namespace {

using orvex_test::ReadFile;
using orvex_test::WriteFile;

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "orvex-testhost: " << what << '\n';
  std::exit(125);
}

void BringUpLoopback() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &req) != 0)
    Fail("cannot read lo's flags: " + std::string(std::strerror(errno)));
  req.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &req) != 0) Fail("cannot bring lo up: " + std::string(std::strerror(errno)));
  ::close(s);
}

void BindOver(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    Fail("cannot bind " + source + " over " + target + ": " + std::strerror(errno));
  }
}

std::string CurlDefault(CURLINFO what) {
  CURL* easy = curl_easy_init();
  char* path = nullptr;
  curl_easy_getinfo(easy, what, &path);
  std::string found = path != nullptr ? path : "";
  curl_easy_cleanup(easy);
  return found;
}

// Trusts `ca` besides the system's CAs wherever this libcurl looks for them
// by default: its bundle file, its certificate directory, or both.
void TrustAlso(const std::string& ca, const std::string& workdir) {
  namespace fs = std::filesystem;
  const std::string bundle = CurlDefault(CURLINFO_CAINFO);
  const std::string dir = CurlDefault(CURLINFO_CAPATH);
  if (bundle.empty() && dir.empty()) Fail("libcurl names no default CA bundle or directory");

  std::string system;
  const std::string system_file = !bundle.empty() ? bundle : dir + "/ca-certificates.crt";
  if (fs::exists(system_file)) system = ReadFile(system_file);
  const std::string name = !bundle.empty() ? fs::path(bundle).filename().string() : "ca-certificates.crt";
  const std::string certs = workdir + "/certs";
  fs::create_directory(certs);
  WriteFile(certs + "/" + name, system + "\n" + ReadFile(ca));

  if (!dir.empty()) BindOver(certs, dir);
  if (!bundle.empty() && fs::path(bundle).parent_path() != fs::path(dir))
    BindOver(certs + "/" + name, bundle);
}

// Adds `ca` as a Debian administrator does, inside this mount namespace:
// update-ca-certificates links it into /etc/ssl/certs and appends it to the
// bundle there, beside every CA the system trusts.
void TrustTheDebianWay(const std::string& ca, const std::string& workdir) {
  namespace fs = std::filesystem;
  const std::string tool = "/usr/sbin/update-ca-certificates";
  const std::string etc = "/etc/ssl/certs";
  const std::string local = "/usr/local/share/ca-certificates";
  if (!fs::exists(tool) || !fs::is_directory(etc) || !fs::is_directory(local))
    Fail("no update-ca-certificates, " + etc + " or " + local + " here");
  const auto copy = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  fs::copy(etc, workdir + "/etc-certs", copy);
  fs::copy(local, workdir + "/local-certs", copy);
  fs::copy_file(ca, workdir + "/local-certs/orvex-test-ca.crt");
  BindOver(workdir + "/etc-certs", etc);
  BindOver(workdir + "/local-certs", local);
  // No hooks: they would rebuild other stores (Java's), not the ones libcurl reads.
  const orvex_test::RunResult r = orvex_test::Run({tool, "--hooksdir", workdir + "/no-hooks"});
  if (r.status != 0) Fail("update-ca-certificates failed: " + r.err);
}

struct Options {
  std::string hosts;
  std::string ca;
  std::string debian_ca;
  std::optional<orvex_test::TlsFiles> tls;
  std::string body;
  std::vector<std::string> replies;
  bool dns_blackhole = false;
  std::vector<std::string> peer;
  std::string record;
  std::string wall;
  std::string timeline;
  std::vector<std::string> program;
};

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

orvex_test::Reply ParseReply(const std::string& how, const std::string& body) {
  using Action = orvex_test::Reply::Action;
  orvex_test::Reply r;
  r.body = body;
  for (const auto& word : Words(how)) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) Fail("reply: expected key=value, got " + word);
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    if (key == "status") {
      r.status = std::stoi(value);
    } else if (key == "delay") {
      r.delay = std::chrono::milliseconds(std::stol(value));
    } else if (key == "piece") {
      r.piece = std::stoul(value);
    } else if (key == "gap") {
      r.gap = std::chrono::milliseconds(std::stol(value));
    } else if (key == "body") {
      r.body = ReadFile(value);
    } else if (key == "header") {
      const auto colon = value.find(':');
      if (colon == std::string::npos) Fail("reply: header=NAME:VALUE");
      r.headers += value.substr(0, colon) + ": " + value.substr(colon + 1) + "\r\n";
    } else if (key == "reset-after") {
      r.reset_after = std::stoul(value);
    } else if (key == "keepalive") {
      r.keepalive = value == "1";
    } else if (key == "idle") {
      r.idle = std::chrono::milliseconds(std::stol(value));
    } else if (key == "action") {
      if (value == "answer") {
        r.action = Action::kAnswer;
      } else if (value == "silent") {
        r.action = Action::kSilent;
      } else if (value == "stall") {
        r.action = Action::kStall;
      } else if (value == "handshake-stall") {
        r.action = Action::kHandshakeStall;
      } else if (value == "reset") {
        r.action = Action::kReset;
      } else if (value == "endless") {
        r.action = Action::kEndless;
      } else {
        Fail("reply: unknown action " + value);
      }
    } else {
      Fail("reply: unknown key " + key);
    }
  }
  return r;
}

Options Parse(int argc, char** argv) {
  Options o;
  int i = 1;
  auto value = [&](const char* flag) -> std::string {
    if (i + 1 >= argc) Fail(std::string(flag) + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      o.program.assign(argv + i + 1, argv + argc);
      break;
    } else if (a == "--hosts") {
      o.hosts = value("--hosts");
    } else if (a == "--ca") {
      o.ca = value("--ca");
    } else if (a == "--debian-ca") {
      o.debian_ca = value("--debian-ca");
    } else if (a == "--tls") {
      orvex_test::TlsFiles files;
      files.cert = value("--tls");
      files.key = value("--tls");
      o.tls = files;
    } else if (a == "--body") {
      o.body = ReadFile(value("--body"));
    } else if (a == "--reply") {
      o.replies.push_back(value("--reply"));
    } else if (a == "--dns-blackhole") {
      o.dns_blackhole = true;
    } else if (a == "--peer") {
      o.peer = Words(value("--peer"));
    } else if (a == "--record") {
      o.record = value("--record");
    } else if (a == "--wall") {
      o.wall = value("--wall");
    } else if (a == "--timeline") {
      o.timeline = value("--timeline");
    } else {
      Fail("unknown option " + a);
    }
  }
  if (o.program.empty()) Fail("no program given after --");
  return o;
}

// A DNS server that never answers: it takes queries on 127.0.0.1:53 (UDP and
// TCP) and drops them, so a lookup waits for the resolver's own timeouts.
class DnsBlackhole {
 public:
  DnsBlackhole() {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (udp_ < 0 || tcp_ < 0 || ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp_, 16) != 0) {
      Fail("cannot bind 127.0.0.1:53: " + std::string(std::strerror(errno)));
    }
    // Queries that nobody reads just fill the socket's buffer: the same to
    // the resolver as a server that never answers.
  }
  ~DnsBlackhole() {
    ::close(udp_);
    ::close(tcp_);
  }
  DnsBlackhole(const DnsBlackhole&) = delete;
  DnsBlackhole& operator=(const DnsBlackhole&) = delete;

 private:
  int udp_ = -1;
  int tcp_ = -1;
};

// Starts the peer server and waits until it accepts on 127.0.0.1:443.
pid_t StartPeer(const std::vector<std::string>& words) {
  std::vector<char*> args;
  for (const auto& w : words) args.push_back(const_cast<char*>(w.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  for (int tries = 0; tries < 500; ++tries) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (up) return pid;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) Fail("the peer server exited early: " + words[0]);
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  Fail("the peer server did not listen on 127.0.0.1:443 within 5 s");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::string(argv[1]) == "certs") {
      orvex_test::MakeCerts(argv[2], argv[3]);
      return 0;
    }
    const Options o = Parse(argc, argv);
    if (::geteuid() != 0)
      Fail("run me as root of fresh namespaces (unshare --user --map-root-user --net --mount)");
    // Our mounts must stay inside this namespace, whatever the parent's propagation.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("cannot make / private");
    BringUpLoopback();
    const orvex_test::TempDir work;
    if (!o.hosts.empty()) BindOver(o.hosts, "/etc/hosts");
    if (!o.ca.empty()) TrustAlso(o.ca, work.path());
    if (!o.debian_ca.empty()) TrustTheDebianWay(o.debian_ca, work.path());

    std::optional<DnsBlackhole> dns;
    if (o.dns_blackhole) {
      dns.emplace();
      WriteFile(work.file("resolv.conf"), "nameserver 127.0.0.1\n");
      BindOver(work.file("resolv.conf"), "/etc/resolv.conf");
    }

    std::unique_ptr<orvex_test::Server> server;
    pid_t peer = -1;
    if (!o.peer.empty()) {
      peer = StartPeer(o.peer);
    } else if (o.tls) {
      std::vector<orvex_test::Reply> replies;
      for (const auto& how : o.replies) replies.push_back(ParseReply(how, o.body));
      if (replies.empty()) replies.push_back(ParseReply("", o.body));
      server = std::make_unique<orvex_test::Server>(orvex_test::Server::Script([replies](std::size_t i) {
                                                      return replies[std::min(i, replies.size() - 1)];
                                                    }),
                                                    o.tls, "127.0.0.1", 443);
    }

    // Built before fork: the server's threads run on, so the child may only
    // make async-signal-safe calls until exec.
    std::vector<char*> args;
    for (const auto& a : o.program) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    static const char kExecFailed[] = "orvex-testhost: cannot run the program\n";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) Fail("fork failed");
    if (pid == 0) {
      ::execvp(args[0], args.data());
      [[maybe_unused]] const ssize_t ignored = ::write(2, kExecFailed, sizeof kExecFailed - 1);
      ::_exit(125);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const auto wall = std::chrono::steady_clock::now() - start;
    if (!o.wall.empty()) {
      WriteFile(o.wall, std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
    }
    if (peer > 0) {
      ::kill(peer, SIGTERM);
      int ignored = 0;
      ::waitpid(peer, &ignored, 0);
    }

    if (server) {
      server->stop();
      if (!o.timeline.empty()) {
        std::ostringstream lines;
        auto ms = [&](orvex_test::Timing::Clock::time_point t) {
          using std::chrono::duration;
          return t == orvex_test::Timing::Clock::time_point{}
                     ? -1.0
                     : duration<double, std::milli>(t - start).count();
        };
        const auto timings = server->timings();
        for (std::size_t i = 0; i < timings.size(); ++i) {
          const auto& t = timings[i];
          lines << i << ' ' << ms(t.accepted) << ' ' << ms(t.secured) << ' ' << ms(t.requested) << ' '
                << ms(t.answering) << ' ' << ms(t.ended) << '\n';
        }
        WriteFile(o.timeline, lines.str());
      }
      if (!o.record.empty()) {
        std::string all;
        for (const auto& r : server->requests()) all += r + "--- end of connection ---\n";
        WriteFile(o.record, all);
      }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}
