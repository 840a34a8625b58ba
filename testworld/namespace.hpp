// Namespaces for tests and for orvex-testhost's world: whether they can be
// made here, a program started in fresh ones, or this process moved into
// them as their root, with loopback up, mounts that stay inside, a private
// directory and files laid over the system's (hosts, resolver, CA trust),
// seen only in there. Failures throw std::runtime_error.

#ifndef ORVEX_TEST_NAMESPACE_HPP
#define ORVEX_TEST_NAMESPACE_HPP

#include <optional>
#include <string>
#include <vector>

#include "certs.hpp"
#include "files.hpp"
#include "server.hpp"

namespace orvex_test {

// Why user, network and mount namespaces cannot be made here, or nothing
// when they can.
std::optional<std::string> NamespacesUnavailable();

// The command prefix that puts a program into fresh user, network and mount
// namespaces as their root.
std::vector<std::string> Unshared(std::vector<std::string> argv);

// Moves this process into fresh user, network and mount namespaces as their
// root (what unshare --user --map-root-user --net --mount does), keeps its
// mounts from reaching the parent's and brings up lo. Run by root, it maps
// uid and gid 65534 as well, for programs that must run as another user.
// Call it before any thread is started: the kernel refuses a new user
// namespace otherwise.
void EnterNamespaces();

// A TempDir with a tmpfs of its own on it: what is written there lives in
// memory and is gone with the namespace, however the process ends. Only the
// empty directory is ever seen outside.
class PrivateDir : public TempDir {
 public:
  PrivateDir();
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
};

// Bind-mounts `source` over `target` (files or directories).
void BindOver(const std::string& source, const std::string& target);

// Trusts the CA certificate in `ca` besides the system's CAs wherever
// libcurl looks for them by default (its bundle file, its certificate
// directory or both), using `workdir` for the combined bundle.
void TrustAlso(const std::string& ca, const std::string& workdir);
// The same with that CA alone trusted: a TLS set-up that reads one
// certificate, for tests that must make many under valgrind.
void TrustOnly(const std::string& ca, const std::string& workdir);

// This process moved into namespaces of its own (EnterNamespaces, so made
// before any thread) where a throwaway CA is trusted, besides the system's
// CAs or alone, and a certificate it issued for "localhost" is at hand for a
// server; its files live in a PrivateDir.
class TrustingNamespace {
 public:
  enum class Trust {
    kAlso,  // TrustAlso: the system's CAs too
    kOnly,  // TrustOnly: a quick TLS set-up
  };
  explicit TrustingNamespace(Trust trust);
  TlsFiles tls() const { return {certs_.cert, certs_.key}; }

 private:
  struct Entered {
    Entered() { EnterNamespaces(); }
  };
  Entered entered_;  // first: the directory and the trust are made inside
  PrivateDir dir_;
  TestCerts certs_;
};

// Trusts the CA certificate in `ca` the way Debian's administrators add one,
// over copies (in `workdir`) of /etc/ssl/certs and
// /usr/local/share/ca-certificates: copied into the latter, then
// update-ca-certificates links it into the former and appends it to the
// bundle there, beside every CA the system trusts (hashed links, per-CA
// files and the bundle, as the system has them).
void TrustTheDebianWay(const std::string& ca, const std::string& workdir);

// A DNS server that never answers: it takes queries on 127.0.0.1:53 (UDP
// and TCP) and drops them, so a lookup waits for the resolver's own
// timeouts. Point /etc/resolv.conf at 127.0.0.1 to use it.
class DnsBlackhole {
 public:
  DnsBlackhole();
  ~DnsBlackhole();
  DnsBlackhole(const DnsBlackhole&) = delete;
  DnsBlackhole& operator=(const DnsBlackhole&) = delete;

 private:
  int udp_ = -1;
  int tcp_ = -1;
};

}  // namespace orvex_test

#endif  // ORVEX_TEST_NAMESPACE_HPP
