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
//   --tls CERT KEY      the server's certificate chain and key
//   --body FILE         the body every answer carries (default: empty)
//   --status N          the answer's status (default 200)
//   --delay-ms N        wait this long after a request before answering
//   --record FILE       on exit, write the requests received there, each
//                       followed by a line "--- end of connection ---"
// Its own failures are reported on stderr with exit status 125.
//
// orvex-testhost certs DIR HOST writes a throwaway CA (DIR/ca.pem) and a
// certificate for HOST signed by it (DIR/cert.pem, DIR/key.pem), and needs
// no namespace.

#include <curl/curl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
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

struct Options {
  std::string hosts;
  std::string ca;
  std::optional<orvex_test::TlsFiles> tls;
  std::string body;
  int status = 200;
  long delay_ms = 0;
  std::string record;
  std::vector<std::string> program;
};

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
    } else if (a == "--tls") {
      orvex_test::TlsFiles files;
      files.cert = value("--tls");
      files.key = value("--tls");
      o.tls = files;
    } else if (a == "--body") {
      o.body = ReadFile(value("--body"));
    } else if (a == "--status") {
      o.status = std::stoi(value("--status"));
    } else if (a == "--delay-ms") {
      o.delay_ms = std::stol(value("--delay-ms"));
    } else if (a == "--record") {
      o.record = value("--record");
    } else {
      Fail("unknown option " + a);
    }
  }
  if (o.program.empty()) Fail("no program given after --");
  return o;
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

    std::unique_ptr<orvex_test::Server> server;
    if (o.tls) {
      orvex_test::Reply reply;
      reply.status = o.status;
      reply.body = o.body;
      reply.delay = std::chrono::milliseconds(o.delay_ms);
      server = std::make_unique<orvex_test::Server>(reply, o.tls, "127.0.0.1", 443);
    }

    // Built before fork: the server's threads run on, so the child may only
    // make async-signal-safe calls until exec.
    std::vector<char*> args;
    for (const auto& a : o.program) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    static const char kExecFailed[] = "orvex-testhost: cannot run the program\n";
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

    if (server) {
      server->stop();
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
