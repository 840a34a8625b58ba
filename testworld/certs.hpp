// Throwaway certificates for TLS tests, made in memory with OpenSSL: a CA
// that lives as long as the object, and server certificates it signs. Its
// private key is never written anywhere.

#ifndef ORVEX_TEST_CERTS_HPP
#define ORVEX_TEST_CERTS_HPP

#include <memory>
#include <string>

namespace orvex_test {

class TestCa {
 public:
  // A fresh P-256 key and a self-signed CA certificate named `name`, valid
  // for two days. Throws std::runtime_error when OpenSSL fails.
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // Writes the CA's certificate (PEM) to `path`: what a client trusts.
  void write_cert(const std::string& path) const;
  // Writes the CA's certificate made anew, as a CA renews its root: the same
  // name, key and extensions, another serial number and a day longer.
  void write_renewed(const std::string& path) const;
  // Issues a server certificate for `host` (its only DNS name) with a key
  // of its own, and writes both as PEM.
  void issue(const std::string& host, const std::string& cert_path, const std::string& key_path) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// A throwaway CA (NAMEca.pem) and a certificate for `host` signed by it
// (NAMEcert.pem, NAMEkey.pem), written into `dir`, so one directory can hold
// several sets. Throws when it fails.
struct TestCerts {
  std::string ca;
  std::string cert;
  std::string key;
};
TestCerts MakeCerts(const std::string& dir, const std::string& host, const std::string& name = "");

// A copy of the PEM certificate `pem` whose outer signature algorithm no
// longer matches the one inside it that was signed: well-formed DER that
// GnuTLS refuses to import. Throws when `pem` holds no ECDSA-SHA256
// certificate (what TestCa makes).
std::string Mislabelled(const std::string& pem);

}  // namespace orvex_test

#endif  // ORVEX_TEST_CERTS_HPP
