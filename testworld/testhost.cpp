// orvex-testhost: stands in for the internet, for orvex-fetch and whatever
// else fetches its URL. It moves itself into fresh user, network and mount
// namespaces, builds the world there for the program's own URL (taken from
// app/target.hpp): a throwaway CA trusted besides the system's, a
// certificate for the host, a hosts file naming 127.0.0.1, the body and a
// server on the URL's port behaving as named; then it runs the program
// given after "--" with this process's standard streams, and exits with its
// status. Everything it made lives in a tmpfs that ends with the namespace.
//
//   orvex-testhost [BEHAVIOUR] [OPTIONS] -- PROGRAM [ARGS...]
//   orvex-testhost --list       the behaviours, one per line
//   orvex-testhost --describe   the target as JSON: url, host, port, path,
//                               path_and_query, tasks, timeout_ms
//
// BEHAVIOUR is one of --list's names (default: answer). Options:
//   --delay MS        answer each request only MS after it arrived
//   --body TEXT       the body answers carry (default: the tests' own)
//   --body-file FILE  the same, read from FILE
//   --trust HOW       how the world's CA is trusted: "bundle" (default: a
//                     bundle of the system's CAs and it, laid over where
//                     libcurl looks by default) or "debian" (added the way
//                     Debian's administrators add one, with
//                     update-ca-certificates, over copies of the system's
//                     /etc/ssl/certs and /usr/local/share/ca-certificates)
//   --record FILE     on exit, write what the server received as JSON lines
//                     (reports.hpp): {"connection": N, "received": BYTES}
//                     for each connection, in accept order; with nginx,
//                     {"nginx": LINE} for each line of its access log
//   --keepalive TIME  with nginx, how long it keeps an idle connection open
//                     (its keepalive_timeout, as nginx writes a time: 1s,
//                     500ms; default 75s, its own)
//   --timeline FILE   on exit, write a JSON line per connection
//                     (reports.hpp): {"connection": N, then when it was
//                     "accepted", "secured" (TLS done), its request read
//                     ("requested"), its answer begun ("answering") and it
//                     "ended", in ms since the program started (-1: never),
//                     and "resumed": 1 when its TLS handshake resumed an
//                     earlier session (else 0)}
// The program finds the world's files in $ORVEX_TESTHOST_WORLD: ca.pem (the
// trusted CA), cert.pem and key.pem (what the server shows), hosts and body;
// with untrusted-ca, also untrusted-ca.pem (the CA nobody trusts).
// The test host's own failures go to stderr with exit status 125.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "behaviours.hpp"
#include "certs.hpp"
#include "files.hpp"
#include "namespace.hpp"
#include "process.hpp"
#include "reports.hpp"
#include "server.hpp"
#include "world.hpp"

namespace {

using orvex_test::Behaviour;
using orvex_test::ReadFile;
using orvex_test::WriteFile;
using Clock = std::chrono::steady_clock;

constexpr int kOwnFailure = 125;

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "orvex-testhost: " << what << '\n';
  std::exit(kOwnFailure);
}

struct Options {
  std::string behaviour = "answer";
  std::string delay = "0";
  std::string body = orvex_test::WorldBody();
  std::string body_file;
  std::string trust = "bundle";
  std::string record;
  std::string timeline;
  std::string keepalive = "75s";
  std::vector<std::string> program;
};

Options Parse(int argc, char** argv) {
  Options o;
  const std::map<std::string, std::string*> valued = {
      {"--delay", &o.delay},        {"--body", &o.body},     {"--body-file", &o.body_file},
      {"--trust", &o.trust},        {"--record", &o.record}, {"--timeline", &o.timeline},
      {"--keepalive", &o.keepalive}};
  int i = 1;
  if (i < argc && argv[i][0] != '-') o.behaviour = argv[i++];
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      o.program.assign(argv + i + 1, argv + argc);
      break;
    }
    const auto option = valued.find(a);
    if (option == valued.end()) Fail("unknown option " + a + " (see the top of testworld/testhost.cpp)");
    if (i + 1 >= argc) Fail(a + " needs a value");
    *option->second = argv[++i];
  }
  if (orvex_test::FindBehaviour(o.behaviour) == nullptr)
    Fail("no behaviour named " + o.behaviour + " (--list)");
  if (o.delay.empty() || o.delay.find_first_not_of("0123456789") != std::string::npos)
    Fail("--delay takes milliseconds, not " + o.delay);
  if (o.trust != "bundle" && o.trust != "debian") Fail("--trust takes bundle or debian, not " + o.trust);
  if (o.keepalive.empty() || o.keepalive.find_first_not_of("0123456789ms") != std::string::npos)
    Fail("--keepalive takes a time as nginx writes one (1s, 500ms), not " + o.keepalive);
  if (!o.body_file.empty()) o.body = ReadFile(o.body_file);
  if (o.program.empty()) Fail("no program given after --");
  return o;
}

void Describe() {
  const auto& t = orvex_test::Target();
  std::cout << orvex_test::JsonLine()
                   .add("url", t.url)
                   .add("host", t.host)
                   .add("port", t.port)
                   .add("path", t.path)
                   .add("path_and_query", t.path_and_query)
                   .add("tasks", t.tasks)
                   .add("timeout_ms", t.timeout_ms)
                   .str();
}

void List() {
  for (const auto& b : orvex_test::Behaviours()) std::cout << b.name << "\t" << b.what << '\n';
}

// The names, the trust and the certificates, in `world`.
void LayWorld(const Behaviour& b, const orvex_test::PrivateDir& world, const Options& o) {
  const auto& t = orvex_test::Target();
  const orvex_test::TestCa trusted("orvex-testhost's throwaway CA");
  trusted.write_cert(world.file("ca.pem"));
  switch (b.shown) {
    case Behaviour::Shown::kRightName:
      trusted.issue(t.host, world.file("cert.pem"), world.file("key.pem"));
      break;
    case Behaviour::Shown::kOtherName:
      trusted.issue("other-name.invalid", world.file("cert.pem"), world.file("key.pem"));
      break;
    case Behaviour::Shown::kUntrustedCa: {
      const orvex_test::TestCa untrusted("a CA nobody trusts");
      untrusted.write_cert(world.file("untrusted-ca.pem"));
      untrusted.issue(t.host, world.file("cert.pem"), world.file("key.pem"));
      break;
    }
  }
  WriteFile(world.file("body"), o.body);

  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  if (b.naming == Behaviour::Naming::kHosts) hosts += "127.0.0.1 " + t.host + "\n";
  WriteFile(world.file("hosts"), hosts);
  orvex_test::BindOver(world.file("hosts"), "/etc/hosts");
  if (b.naming == Behaviour::Naming::kDnsBlackhole) {
    WriteFile(world.file("resolv.conf"), "nameserver 127.0.0.1\n");
    orvex_test::BindOver(world.file("resolv.conf"), "/etc/resolv.conf");
  }
  if (o.trust == "debian") {
    orvex_test::TrustTheDebianWay(world.file("ca.pem"), world.path());
  } else {
    orvex_test::TrustAlso(world.file("ca.pem"), world.path());
  }
}

// nginx with the world's files, until the object ends.
class Nginx {
 public:
  Nginx(const orvex_test::PrivateDir& world, const std::string& keepalive) : dir_(world.file("nginx")) {
    const auto& t = orvex_test::Target();
    std::string conf = ReadFile(ORVEX_NGINX_TEMPLATE);
    const std::map<std::string, std::string> names = {{"{dir}", dir_},
                                                      {"{cert}", world.file("cert.pem")},
                                                      {"{key}", world.file("key.pem")},
                                                      {"{body}", world.file("body")},
                                                      {"{path}", t.path},
                                                      {"{port}", std::to_string(t.port)},
                                                      {"{keepalive}", keepalive}};
    for (const auto& [name, value] : names) {
      for (auto at = conf.find(name); at != std::string::npos; at = conf.find(name, at + value.size())) {
        conf.replace(at, name.size(), value);
      }
    }
    std::filesystem::create_directory(dir_);
    WriteFile(dir_ + "/nginx.conf", conf);
    const std::string nginx = "/usr/sbin/nginx";
    if (::access(nginx.c_str(), X_OK) != 0) throw std::runtime_error("nginx is not installed (nginx-light)");
    // Its standard output is not the program's.
    const orvex_test::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    pid_ = orvex_test::Spawn({nginx, "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"},
                             {null.get(), null.get(), 2, false});
    for (int tries = 0; tries < 500; ++tries) {
      if (Listening(t.port)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("nginx exited at start: " + ReadFile(dir_ + "/error.log"));
      }
      ::usleep(10000);
    }
    stop();
    throw std::runtime_error("nginx did not listen on 127.0.0.1:" + std::to_string(t.port) +
                             " within 5 s: " + ReadFile(dir_ + "/error.log"));
  }
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  void stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    orvex_test::Wait(pid_);
    pid_ = -1;
  }
  std::string log() const { return ReadFile(dir_ + "/access.log"); }

 private:
  static bool Listening(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return up;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

std::string Timeline(const std::vector<orvex_test::Timing>& timings, Clock::time_point start) {
  auto ms = [&](Clock::time_point t) {
    return t == Clock::time_point{} ? -1.0 : std::chrono::duration<double, std::milli>(t - start).count();
  };
  std::vector<orvex_test::TimelineEntry> entries;
  for (const auto& t : timings) {
    entries.push_back(
        {ms(t.accepted), ms(t.secured), ms(t.requested), ms(t.answering), ms(t.ended), t.resumed});
  }
  return orvex_test::TimelineLines(entries);
}

int Host(const Options& o) {
  const Behaviour& b = *orvex_test::FindBehaviour(o.behaviour);
  // Before any thread: a process with threads cannot enter a user namespace.
  orvex_test::EnterNamespaces();
  const orvex_test::PrivateDir world;
  LayWorld(b, world, o);
  ::setenv(orvex_test::kWorldVariable, world.path().c_str(), 1);

  std::optional<orvex_test::DnsBlackhole> dns;
  if (b.naming == Behaviour::Naming::kDnsBlackhole) dns.emplace();
  std::unique_ptr<orvex_test::Server> server;
  std::unique_ptr<Nginx> nginx;
  if (b.serving == Behaviour::Serving::kBuiltIn) {
    orvex_test::Reply plain;
    plain.body = o.body;
    plain.delay = std::chrono::milliseconds(std::stol(o.delay));
    server = std::make_unique<orvex_test::Server>(
        orvex_test::Server::Script([plain, shape = b.shape](std::size_t connection) {
          orvex_test::Reply r = plain;
          shape(r, connection);
          return r;
        }),
        orvex_test::TlsFiles{world.file("cert.pem"), world.file("key.pem")}, "127.0.0.1",
        orvex_test::Target().port);
  } else if (b.serving == Behaviour::Serving::kNginx) {
    nginx = std::make_unique<Nginx>(world, o.keepalive);
  } else if (b.serving == Behaviour::Serving::kNginxIdleClose) {
    nginx = std::make_unique<Nginx>(world, "1s");
  }

  const auto start = Clock::now();
  const int status = orvex_test::Wait(orvex_test::Spawn(o.program));

  orvex_test::HostRecord record;
  if (server) {
    server->stop();
    if (!o.timeline.empty()) WriteFile(o.timeline, Timeline(server->timings(), start));
    record.connections = server->requests();
  }
  if (nginx) {
    nginx->stop();
    std::istringstream log(nginx->log());
    for (std::string line; std::getline(log, line);) record.nginx_log.push_back(line);
  }
  if (!o.record.empty()) WriteFile(o.record, orvex_test::RecordLines(record));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--list" || first == "--describe") {
      first == "--list" ? List() : Describe();
      return 0;
    }
    return Host(Parse(argc, argv));
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}
