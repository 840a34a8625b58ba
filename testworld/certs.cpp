/*
 * Makes short-lived P-256 keys and X.509 certificates with OpenSSL and writes them as PEM. A
 * certificate is built unsigned, given its extensions and signed last, because the signature
 * covers all that came before it. A TestCa keeps its name, key and self-signed certificate
 * together, so it can renew itself under the same key or issue server certificates. Smart pointers
 * own the OpenSSL objects, so the exception a failed step throws still releases them.
 */
#include "certs.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace orvex_test {
namespace {

// The free function is part of the type, so the deleter holds no state and a pointer needs no
// deleter argument when it is made.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificates: ") + what + " failed");
}

// The curve matters beyond this function: signed with SHA-256, such a key yields the
// ecdsa-with-SHA256 identifier that Mislabelled searches for.
Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context lets values such as "hash" and "keyid:always" be worked out from the two
// certificates, so the subject's public key must be set before this is called. X509_add_ext stores
// a copy, which is why ext is still freed here; -1 appends it.
void Extend(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  const Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  Check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

// A certificate for `key` named `common_name`, issued by `issuer` (itself
// when null) and valid for `days` from an hour ago, to be extended and then
// signed.
Cert NewCert(const std::string& common_name, EVP_PKEY* key, X509* issuer, long days = 2) {
  Cert cert(X509_new());
  // Versions count from zero: 2 is X.509 v3, the one that allows extensions.
  Check(cert != nullptr && X509_set_version(cert.get(), 2) == 1, "X509_new");
  // A random serial: certificates from different runs never collide.
  const Number serial(BN_new());
  Check(serial != nullptr && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "the serial number");
  // Both offsets are in seconds from now, so the end is not counted from the start: 2 days puts it
  // 172800 seconds ahead, a span of 49 hours in all.
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600) != nullptr,
        "the validity");
  // Points into the certificate, which still owns it. The common name must be added before the
  // issuer is set, since a self-signed certificate copies this same name as its issuer.
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                   0) == 1 &&
            X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1 &&
            X509_set_pubkey(cert.get(), key) == 1,
        "the names");
  // The subject key identifier goes in first: "keyid:always" looks for the issuer's, and a
  // self-signed certificate is its own issuer.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  Extend(cert.get(), signer, NID_subject_key_identifier, "hash");
  Extend(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  return cert;
}

// X509_sign returns the signature's size, not 1, on success. An extension added after this call
// would leave the signature invalid.
void Sign(X509* cert, EVP_PKEY* key) {
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign");
}

Bio OpenForWriting(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "w"));
  if (bio == nullptr) throw std::runtime_error("certificates: cannot write " + path);
  return bio;
}

void WriteCert(X509* cert, const std::string& path) {
  const Bio bio = OpenForWriting(path);
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
}

// No cipher is given, so the key is written unencrypted and loads without a passphrase.
void WriteKey(EVP_PKEY* key, const std::string& path) {
  const Bio bio = OpenForWriting(path);
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
}

// Verifiers accept a certificate as an issuer on the strength of these two extensions. Each call
// also draws a new serial, so two certificates for one name and key still differ.
Cert NewCaCert(const std::string& name, EVP_PKEY* key, long days) {
  Cert cert = NewCert(name, key, nullptr, days);
  Extend(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  Extend(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  Sign(cert.get(), key);
  return cert;
}

}  // namespace

struct TestCa::Keys {
  std::string name;
  Key key;
  Cert cert;
};

// The key has to exist before the certificate that carries it. Two objects made with one name get
// different keys, and so are different CAs under the same subject.
TestCa::TestCa(const std::string& name) : keys_(std::make_unique<Keys>()) {
  keys_->name = name;
  keys_->key = NewKey();
  keys_->cert = NewCaCert(name, keys_->key.get(), 2);
}

// Defined here, where Keys is complete, because the unique_ptr to it cannot be destroyed
// otherwise.
TestCa::~TestCa() = default;

void TestCa::write_cert(const std::string& path) const {
  WriteCert(keys_->cert.get(), path);
}

// Valid for 3 days instead of 2, with the same name and key. The stored certificate is untouched,
// so write_cert and issue go on using the first one.
void TestCa::write_renewed(const std::string& path) const {
  WriteCert(NewCaCert(keys_->name, keys_->key.get(), 3).get(), path);
}

void TestCa::issue(const std::string& host, const std::string& cert_path, const std::string& key_path) const {
  const Key key = NewKey();
  const Cert cert = NewCert(host, key.get(), keys_->cert.get());
  Extend(cert.get(), keys_->cert.get(), NID_basic_constraints, "CA:FALSE");
  Extend(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  Extend(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  // Clients match the host against this entry, and the DNS type means it must be a name, not an IP
  // address.
  Extend(cert.get(), keys_->cert.get(), NID_subject_alt_name, ("DNS:" + host).c_str());
  Sign(cert.get(), keys_->key.get());
  WriteKey(key.get(), key_path);
  WriteCert(cert.get(), cert_path);
}

// The name is put straight before each file name: "other-" gives "other-ca.pem". The directory
// must exist already. The CA's private key is never written and is gone on return, so nothing more
// can be issued from it.
TestCerts MakeCerts(const std::string& dir, const std::string& host, const std::string& name) {
  const TestCerts c{dir + "/" + name + "ca.pem", dir + "/" + name + "cert.pem", dir + "/" + name + "key.pem"};
  const TestCa ca("orvex throwaway test CA " + name);
  ca.write_cert(c.ca);
  ca.issue(host, c.cert, c.key);
  return c;
}

// Changes one byte so that the outer signature algorithm disagrees with the signed one, while the
// DER keeps its lengths and still parses. Works only on a certificate signed with ECDSA and
// SHA-256; others throw.
std::string Mislabelled(const std::string& pem) {
  const Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  const Cert cert(in != nullptr ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  Check(cert != nullptr, "reading a certificate");
  // Left null so that i2d_X509 allocates the buffer, which is copied and then freed with OpenSSL's
  // own function.
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert.get(), &der);
  Check(size > 0, "i2d_X509");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  // ecdsa-with-SHA256 (1.2.840.10045.4.3.2), last in the outer
  // AlgorithmIdentifier: made SHA-384's there alone.
  const std::string sha256("\x2a\x86\x48\xce\x3d\x04\x03\x02", 8);
  // The identifier also stands inside the signed part, so the last match is the outer one; a
  // different first match proves that both were found.
  const auto at = bytes.rfind(sha256);
  Check(at != std::string::npos && bytes.find(sha256) != at, "finding both signature algorithms");
  bytes[at + sha256.size() - 1] = '\x03';
  // Base64 turns 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL: 400 bytes need 536
  // characters plus 1. Its return value leaves out the NUL, which the resize then drops.
  std::string base64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  base64.resize(static_cast<std::size_t>(written));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // PEM lines hold 64 characters, so 536 make 8 full lines and one of 24.
  for (std::size_t i = 0; i < base64.size(); i += 64) out += base64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

}  // namespace orvex_test
