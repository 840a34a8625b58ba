// The named behaviours of orvex-testhost's world: how its server answers,
// which certificate it shows and how names resolve there. One table; the
// test host's --list prints it.

#ifndef ORVEX_TEST_BEHAVIOURS_HPP
#define ORVEX_TEST_BEHAVIOURS_HPP

#include <cstddef>
#include <string>
#include <vector>

#include "server.hpp"

namespace orvex_test {

struct Behaviour {
  enum class Serving {
    kBuiltIn,         // the recording server (server.hpp) on the target's port
    kNginx,           // nginx, over HTTP/2 (tests/peer/nginx.conf.in)
    kNginxIdleClose,  // the same, closing a connection idle for 1 s
    kNone,            // nothing listens: for programs that serve themselves
  };
  enum class Shown {
    kRightName,    // a certificate for the target's host from the trusted CA
    kOtherName,    // one for another name, from the trusted CA
    kUntrustedCa,  // one for the host, from a CA nobody trusts
  };
  enum class Naming {
    kHosts,         // the host resolves to 127.0.0.1 through /etc/hosts
    kDnsBlackhole,  // it does not; the resolver at 127.0.0.1:53 never answers
  };

  const char* name;
  const char* what;  // one line, for --list
  Serving serving;
  Shown shown;
  Naming naming;
  // Turns the plain answer (200, the body, after --delay) into this
  // behaviour's for connection `connection`, numbered in accept order.
  void (*shape)(Reply& reply, std::size_t connection);
};

const std::vector<Behaviour>& Behaviours();
// Nothing when no behaviour has that name.
const Behaviour* FindBehaviour(const std::string& name);

// What "out-of-order" answers connection `connection` with.
std::string OutOfOrderBody(std::size_t connection);

// The body of the response "stale" and "stale-in-record" send unasked.
constexpr const char* kStaleBody = "STALE";

}  // namespace orvex_test

#endif  // ORVEX_TEST_BEHAVIOURS_HPP
