// When the bundle may be read instead of libcurl's CA directory
// (client/trust.hpp): the decision over directory states this test lays
// out in directories of its own, read the way GnuTLS reads them and judged
// by the GnuTLS this program runs (the GnuTLS flavour of libcurl's). The
// end-to-end cases against libcurl's own answer are in trust_e2e_test.cpp.

#include "trust.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testworld/certs.hpp"
#include "testworld/files.hpp"

// readdir as the test asks: the real one, or, once armed, a failure with
// EIO where it would give an entry of that name (the listing stops there).
// readdir as the test asks: the real one, or, once armed, EIO where it
// would give the entry named so (the listing stops there), or where it
// would say the listing is done ("" armed).
namespace {
std::atomic<const char*> fail_listing_at{nullptr};
}  // namespace

extern "C" dirent* readdir(DIR* dir) {
  using Real = dirent* (*)(DIR*);
  static const auto real =
      reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));  // NOLINT(*-reinterpret-cast)
  dirent* const d = real(dir);
  const char* const at = fail_listing_at.load();
  if (at != nullptr &&
      (d == nullptr ? *at == '\0' : std::strcmp(static_cast<const char*>(d->d_name), at) == 0)) {
    errno = EIO;
    return nullptr;
  }
  return d;
}

namespace {

namespace fs = std::filesystem;
namespace trust = orvex::trust;
using orvex_test::ReadFile;
using orvex_test::TempDir;
using orvex_test::WriteFile;

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Name = std::unique_ptr<X509_NAME, Freer<X509_NAME, X509_NAME_free>>;

// A name of a common name and, when `organisation` is given, an
// organisation, of the DER string types given (V_ASN1_PRINTABLESTRING,
// V_ASN1_UTF8STRING, V_ASN1_BMPSTRING); ASCII text.
Name NameOf(const std::string& common, int type, const std::string& organisation = {}, int its_type = 0) {
  Name name(X509_NAME_new());
  const auto add = [&](const char* field, const std::string& text, int as) {
    std::string bytes = text;
    if (as == V_ASN1_BMPSTRING) {
      bytes.clear();
      for (const char c : text) bytes += {'\0', c};
    }
    const auto* const data =
        reinterpret_cast<const unsigned char*>(bytes.data());  // NOLINT(*-reinterpret-cast)
    return X509_NAME_add_entry_by_txt(name.get(), field, as, data, static_cast<int>(bytes.size()), -1, 0) ==
           1;
  };
  if (!name || !add("CN", common, type) || (!organisation.empty() && !add("O", organisation, its_type)))
    return nullptr;
  return name;
}

std::string Der(const X509_NAME* name) {
  unsigned char* der = nullptr;
  const int size = i2d_X509_NAME(name, &der);
  std::string bytes(size > 0 ? reinterpret_cast<const char*>(der) : "",  // NOLINT(*-reinterpret-cast)
                    size > 0 ? static_cast<std::size_t>(size) : 0);
  OPENSSL_free(der);
  return bytes;
}

// A self-signed CA certificate of `name` and `key` whose every other field
// is fixed: serial 1, a fixed validity, one extension (CA:TRUE, which no
// key changes). As PEM.
std::string FixedCa(const X509_NAME* name, EVP_PKEY* key) {
  const Cert cert(X509_new());
  if (!cert) return {};
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20200101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20400101000000Z");
  X509_set_subject_name(cert.get(), name);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  X509_EXTENSION* const ca = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
  const bool added = ca != nullptr && X509_add_ext(cert.get(), ca, -1) == 1;
  X509_EXTENSION_free(ca);
  if (!added || X509_sign(cert.get(), key, EVP_sha256()) <= 0) return {};
  BIO* const out = BIO_new(BIO_s_mem());
  std::string pem;
  if (out != nullptr && PEM_write_bio_X509(out, cert.get()) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    pem.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(out);
  return pem;
}

// GnuTLS 3.7's list for a name (verify-high.c: gnulib's hash_pjw_bare of
// its bytes, modulo 127): certificates in one list are the ones whose
// order can count.
std::size_t ListOf(std::string_view dn) {
  constexpr std::size_t kBits = sizeof(std::size_t) * CHAR_BIT;
  std::size_t h = 0;
  for (const char c : dn) h = static_cast<unsigned char>(c) + ((h << 9U) | (h >> (kBits - 9U)));
  return h % 127;
}

// A store as data: the bundle `first` then `second`, and the two as files
// of their own listed in that order, or the other way round when
// `swapped`, and the bundle among them.
trust::Store TwoInOrder(const std::string& first, const std::string& second, bool swapped) {
  trust::Store store;
  store.bundle = first + second;
  store.listed = true;
  const trust::Entry one{"first.pem", trust::Entry::Kind::kFile, first};
  const trust::Entry two{"second.pem", trust::Entry::Kind::kFile, second};
  store.entries = swapped ? std::vector<trust::Entry>{two, one} : std::vector<trust::Entry>{one, two};
  store.entries.push_back({std::string(trust::kBundleName), trust::Entry::Kind::kBundle, ""});
  return store;
}

// Throwaway CA certificates, as PEM.
struct Pems {
  std::string a, b, c, d;
  std::string twin, twin_renewed, twin_other_key;  // one name: the same key renewed, and another key
  std::string alike, alike_other_key;              // all they bring as an issuer alike but the key
  std::string printable, utf8;                     // names GnuTLS prints alike, of one list
  std::string bmp, bmp_utf8;                       // the same, a BMPString among them
  std::string padded;                              // base64 that ends "=="
};

Pems MakePems() {
  const TempDir dir;
  const auto pem = [&](const orvex_test::TestCa& ca, bool renewed = false) {
    const std::string path = dir.file("ca.pem");
    renewed ? ca.write_renewed(path) : ca.write_cert(path);
    return ReadFile(path);
  };
  const orvex_test::TestCa twin("orvex trust test twin");
  Pems pems;
  pems.a = pem(orvex_test::TestCa("orvex trust test A"));
  pems.b = pem(orvex_test::TestCa("orvex trust test B"));
  pems.c = pem(orvex_test::TestCa("orvex trust test C"));
  pems.d = pem(orvex_test::TestCa("orvex trust test D"));
  pems.twin = pem(twin);
  pems.twin_renewed = pem(twin, true);
  pems.twin_other_key = pem(orvex_test::TestCa("orvex trust test twin"));
  const Key key(EVP_EC_gen("P-256"));
  const Key other_key(EVP_EC_gen("P-256"));
  const Name alike = NameOf("orvex trust test alike", V_ASN1_PRINTABLESTRING);
  if (!key || !other_key || !alike) return pems;
  pems.alike = FixedCa(alike.get(), key.get());
  pems.alike_other_key = FixedCa(alike.get(), other_key.get());
  // Two encodings of one text whose bytes fall in one of GnuTLS's lists: a
  // type changed at one place alone never does (its hash moves the list by
  // a power of two), so at two places, the other way round.
  const auto twins = [&](int one, int other, std::string& first, std::string& second) {
    for (int i = 0; i < 4000 && first.empty(); ++i) {
      const std::string text = "orvex trust test " + std::string(i % 64, 'x') + std::to_string(i / 64);
      const Name a = NameOf(text, one, "orvex", other);
      const Name b = NameOf(text, other, "orvex", one);
      if (!a || !b || ListOf(Der(a.get())) != ListOf(Der(b.get()))) continue;
      first = FixedCa(a.get(), key.get());
      second = FixedCa(b.get(), key.get());
    }
  };
  twins(V_ASN1_PRINTABLESTRING, V_ASN1_UTF8STRING, pems.printable, pems.utf8);
  twins(V_ASN1_BMPSTRING, V_ASN1_UTF8STRING, pems.bmp, pems.bmp_utf8);
  // One in three DER lengths ends so; each new key's signature has a length of its own.
  for (int i = 0; i < 60 && pems.padded.empty(); ++i) {
    const Key fresh(EVP_EC_gen("P-256"));
    const std::string pem = fresh ? FixedCa(alike.get(), fresh.get()) : std::string();
    if (pem.find("==\n-----END") != std::string::npos) pems.padded = pem;
  }
  return pems;
}

// A CA directory as update-ca-certificates lays one out: each CA's file
// elsewhere (share/), a link to it in the directory and a link to that
// named by its hash, and the bundle of them all.
class CaDir {
 public:
  CaDir() {
    fs::create_directory(root_.file("share"));
    fs::create_directory(dir());
  }
  std::string dir() const { return root_.file("certs"); }
  std::string in_dir(const std::string& name) const { return dir() + "/" + name; }
  std::string shared(const std::string& name) const { return root_.file("share/" + name + ".crt"); }

  void add(const std::string& name, const std::string& pem) {
    WriteFile(shared(name), pem);
    fs::create_symlink(shared(name), in_dir(name + ".pem"));
    fs::create_symlink(name + ".pem", in_dir("0000000" + std::to_string(++links_) + ".0"));
  }
  void bundle(const std::vector<std::string>& pems) const {
    std::string all;
    for (const auto& pem : pems) all += pem;
    WriteFile(in_dir(std::string(trust::kBundleName)), all);
  }
  bool decide() const { return trust::BundleStandsIn(trust::Read(dir()), *trust::GnuTls()); }

 private:
  TempDir root_;
  int links_ = 0;
};

// Runs `decide` in a child that has lost what lets root read any file,
// as another user would be; its answer, or nothing when that cannot be had.
std::optional<bool> AsPlainUser(const std::function<bool()>& decide) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> data{};
    if (::syscall(SYS_capget, &header, data.data()) != 0) ::_exit(3);
    for (auto& d : data) d.effective &= ~(CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header, data.data()) != 0) ::_exit(3);
    ::_exit(decide() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    return std::nullopt;
  }
  return WEXITSTATUS(status) == 1;
}

class Trust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pems_ = std::make_unique<Pems>(MakePems()); }
  static void TearDownTestSuite() { pems_.reset(); }
  void SetUp() override {
    if (trust::GnuTls() == nullptr) {
      GTEST_SKIP() << "no GnuTLS 3.7 in this process (" << curl_version() << "): the rule is GnuTLS's";
    }
  }
  static const Pems& pems() { return *pems_; }
  // The Debian way: A, B and C, each linked and in the bundle.
  static void Debian(CaDir& d) {
    d.add("A", pems().a);
    d.add("B", pems().b);
    d.add("C", pems().c);
    d.bundle({pems().a, pems().b, pems().c});
  }

 private:
  static inline std::unique_ptr<Pems> pems_;
};

TEST_F(Trust, BundleStandsInOnlyWhereGnuTlsReadsTheSameFromTheDirectory) {
  // Good base64 of bytes that are no certificate: GnuTLS refuses the whole file.
  const std::string not_a_certificate =
      "-----BEGIN CERTIFICATE-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\n-----END "
      "CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::function<void(CaDir&)> lay;
    bool stands_in;
  };
  const std::vector<Case> cases = {
      {"the Debian way", Debian, true},
      {"a CA added the Debian way",
       [](CaDir& d) {
         Debian(d);
         d.add("D", pems().d);
         d.bundle({pems().a, pems().b, pems().c, pems().d});
       },
       true},
      {"a CA copied in by hand with its hash link, the bundle then rewritten without it",
       [](CaDir& d) {
         Debian(d);
         WriteFile(d.in_dir("by-hand.pem"), pems().d);
         fs::create_symlink("by-hand.pem", d.in_dir("0badc0de.0"));
         d.bundle({pems().a, pems().b, pems().c});
       },
       false},
      {"a CA appended to a file already there",
       [](CaDir& d) {
         Debian(d);
         WriteFile(d.shared("B"), pems().b + pems().d);
       },
       false},
      {"the bundle emptied",
       [](CaDir& d) {
         Debian(d);
         d.bundle({});
       },
       false},
      {"nothing there but an empty bundle: nothing trusted either way", [](CaDir& d) { d.bundle({}); }, true},
      {"a CA removed from the bundle",
       [](CaDir& d) {
         Debian(d);
         d.bundle({pems().a, pems().c});
       },
       false},
      {"a CA in the bundle alone: the bundle is read from the directory too",
       [](CaDir& d) {
         Debian(d);
         d.bundle({pems().a, pems().b, pems().c, pems().d});
       },
       true},
      {"a bad certificate appended to the bundle: cut short",
       [&](CaDir& d) {
         Debian(d);
         d.bundle({pems().a, pems().b, pems().c, not_a_certificate});
       },
       false},
      {"a bad certificate appended to the bundle: well-formed, but GnuTLS refuses it (libcurl's load of "
       "the bundle then fails the get before any byte, and the get is made with the defaults)",
       [](CaDir& d) {
         Debian(d);
         d.add("D", orvex_test::Mislabelled(pems().d));
         d.bundle({pems().a, pems().b, pems().c, orvex_test::Mislabelled(pems().d)});
       },
       true},
      {"a block of the bundle that is not base64",
       [](CaDir& d) {
         Debian(d);
         d.bundle({pems().a, pems().b, pems().c,
                   "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"});
       },
       false},
      {"a block of the bundle under the older label, which GnuTLS looks for in its own way",
       [](CaDir& d) {
         Debian(d);
         d.bundle({pems().a, pems().b, pems().c, "-----BEGIN X509 CERTIFICATE-----\n"});
       },
       false},
      {"a file there with a block the bundle lacks (GnuTLS would refuse the file: not matched here)",
       [&](CaDir& d) {
         Debian(d);
         WriteFile(d.in_dir("refused.pem"), pems().a + not_a_certificate);
       },
       false},
      {"an empty directory", [](CaDir&) {}, false},
      {"links that dangle",
       [](CaDir& d) {
         Debian(d);
         fs::create_symlink("/nonexistent/orvex-gone.crt", d.in_dir("gone.pem"));
         fs::create_symlink("gone.pem", d.in_dir("0badc0de.0"));
       },
       true},
      {"a subdirectory holding another CA, and a link to it",
       [](CaDir& d) {
         Debian(d);
         fs::create_directory(d.in_dir("more"));
         WriteFile(d.in_dir("more/D.pem"), pems().d);
         fs::create_directory_symlink("more", d.in_dir("more-link"));
       },
       true},
      {"the bundle a directory",
       [](CaDir& d) {
         Debian(d);
         fs::remove(d.in_dir(std::string(trust::kBundleName)));
         fs::create_directory(d.in_dir(std::string(trust::kBundleName)));
       },
       false},
      {"the bundle a directory, nothing else there",
       [](CaDir& d) { fs::create_directory(d.in_dir(std::string(trust::kBundleName))); }, false},
      {"an entry that cannot be opened, even by root: a loop of links",
       [](CaDir& d) {
         Debian(d);
         fs::create_symlink("loop.pem", d.in_dir("loop.pem"));
       },
       false},
      {"a pipe among the entries, which GnuTLS passes over",
       [](CaDir& d) {
         Debian(d);
         ASSERT_EQ(::mkfifo(d.in_dir("pipe.pem").c_str(), 0644), 0);
       },
       true},
      {"a link to a pipe, which GnuTLS would wait on",
       [](CaDir& d) {
         Debian(d);
         ASSERT_EQ(::mkfifo(d.in_dir("pipe").c_str(), 0644), 0);
         fs::create_symlink("pipe", d.in_dir("pipe.pem"));
       },
       false},
      {"a name too long for the path GnuTLS builds, linking to a CA of the bundle",
       [](CaDir& d) {
         Debian(d);
         fs::create_symlink("A.pem", d.in_dir(std::string(256 - d.dir().size(), 'n')));
       },
       false},
      {"a path of 256 bytes, one more than GnuTLS's buffer holds with its NUL, linking to a CA of the bundle",
       [](CaDir& d) {
         Debian(d);
         fs::create_symlink("A.pem", d.in_dir(std::string(255 - d.dir().size(), 'n')));
       },
       false},
      {"a path of 255 bytes, which GnuTLS's buffer holds, linking to a CA of the bundle",
       [](CaDir& d) {
         Debian(d);
         fs::create_symlink("A.pem", d.in_dir(std::string(254 - d.dir().size(), 'n')));
       },
       true},
      {"a certificate of the bundle whose last quantum before '==' has spare bits set (its own file clean)",
       [](CaDir& d) {
         Debian(d);
         d.add("P", pems().padded);
         std::string dirty = pems().padded;
         const auto end = dirty.find("==\n-----END");
         ASSERT_NE(end, std::string::npos);
         // The quantum's second character carries four spare bits: 'A' (0) becomes 'B' (1), and so on.
         constexpr std::string_view kDigits =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
         const auto value = kDigits.find(dirty[end - 1]);
         ASSERT_NE(value, std::string_view::npos);
         dirty[end - 1] = kDigits[value | 1U];
         ASSERT_NE(dirty, pems().padded);
         d.bundle({pems().a, pems().b, pems().c, dirty});
       },
       false},
      {"that certificate clean in the bundle too",
       [](CaDir& d) {
         Debian(d);
         d.add("P", pems().padded);
         d.bundle({pems().a, pems().b, pems().c, pems().padded});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaDir d;
    c.lay(d);
    EXPECT_EQ(d.decide(), c.stands_in);
  }
}

// Permissions bind root too once it has lost its override: a file there
// this process cannot read keeps libcurl's defaults, and so does a
// directory it cannot list, though the bundle in it can be read by name.
TEST_F(Trust, WhatThisProcessCannotReadKeepsTheDefaults) {
  struct Case {
    const char* name;
    std::function<void(CaDir&, bool)> lock;  // true: locked; false: as it should be
  };
  const std::vector<Case> cases = {
      {"a file there that cannot be read",
       [](CaDir& d, bool locked) {
         WriteFile(d.in_dir("locked.pem"), pems().a);
         fs::permissions(d.in_dir("locked.pem"), locked ? fs::perms::none : fs::perms::owner_read);
       }},
      {"a directory that cannot be listed",
       [](CaDir& d, bool locked) {
         fs::permissions(d.dir(),
                         locked ? fs::perms::owner_write | fs::perms::owner_exec : fs::perms::owner_all);
       }},
  };
  for (const auto& c : cases) {
    for (const bool locked : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (locked ? "" : ": readable after all"));
      CaDir d;
      Debian(d);
      c.lock(d, locked);
      const auto stands_in = AsPlainUser([&] { return d.decide(); });
      fs::permissions(d.dir(), fs::perms::owner_all);
      if (!stands_in) GTEST_SKIP() << "cannot drop the capabilities that let root read any file here";
      EXPECT_EQ(*stands_in, !locked);
    }
  }
}

// Stores laid out as data, in an order chosen. Two CAs of one name: GnuTLS
// picks among them by the order they were added, which is the bundle's in
// one case and the directory listing's in the other.
TEST_F(Trust, CertificatesOfOneNameMustKeepTheirOrderUnlessAlike) {
  ASSERT_FALSE(pems().alike.empty() || pems().printable.empty() || pems().bmp.empty())
      << "OpenSSL could not make the certificates";
  struct Case {
    const char* name;
    const std::string& first;  // in the bundle; in the listing the other comes first when swapped
    const std::string& second;
    bool swapped;
    bool stands_in;
  };
  const std::vector<Case> cases = {
      {"another key, the same order", pems().twin, pems().twin_other_key, false, true},
      {"another key, swapped", pems().twin, pems().twin_other_key, true, false},
      {"the same key renewed, swapped", pems().twin, pems().twin_renewed, true, true},
      {"alike in all but the key (no key identifier), the same order", pems().alike, pems().alike_other_key,
       false, true},
      {"alike in all but the key (no key identifier), swapped", pems().alike, pems().alike_other_key, true,
       false},
      {"names of other bytes that GnuTLS prints alike (PrintableString and UTF8String swapped), the same "
       "order",
       pems().printable, pems().utf8, false, true},
      {"names of other bytes that GnuTLS prints alike (PrintableString and UTF8String swapped), swapped",
       pems().printable, pems().utf8, true, false},
      {"names of other bytes that GnuTLS prints alike (BMPString and UTF8String swapped), swapped",
       pems().bmp, pems().bmp_utf8, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trust::BundleStandsIn(TwoInOrder(c.first, c.second, c.swapped), *trust::GnuTls()), c.stands_in);
  }
}

// The names printed alike in the rows above are what they are meant to be:
// other bytes, of one list, the same text to GnuTLS.
TEST_F(Trust, TheNamesPrintedAlikeDifferInBytesAlone) {
  const auto subject = [](const std::string& pem) {
    BIO* const in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    const Cert cert(in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(in);
    return cert ? Der(X509_get_subject_name(cert.get())) : std::string();
  };
  for (const auto& [one, other] :
       {std::pair{&pems().printable, &pems().utf8}, {&pems().bmp, &pems().bmp_utf8}}) {
    const std::string a = subject(*one);
    const std::string b = subject(*other);
    ASSERT_FALSE(a.empty() || b.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(ListOf(a), ListOf(b));
    const auto text = trust::GnuTls()->name(a);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text, trust::GnuTls()->name(b));
  }
}

// A listing that fails with EIO, where an entry would come or where it
// would end: what was not listed may hold anything.
TEST_F(Trust, AListingThatFailsPartWayKeepsTheDefaults) {
  struct Case {
    const char* name;
    const char* fail_at;  // "": at its end
  };
  const std::vector<Case> cases = {
      {"at its end", ""},
      {"where a CA the bundle lacks would come", "by-hand.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaDir d;
    Debian(d);
    WriteFile(d.in_dir("by-hand.pem"), pems().d);
    if (*c.fail_at == '\0') fs::remove(d.in_dir("by-hand.pem"));
    fail_listing_at = c.fail_at;
    const trust::Store store = trust::Read(d.dir());
    fail_listing_at = nullptr;
    EXPECT_FALSE(store.listed);
    EXPECT_FALSE(trust::BundleStandsIn(store, *trust::GnuTls()));
  }
}

// What each get is handed follows the store: judged again once the
// directory or the bundle changed, the defaults kept after libcurl refused
// the bundle until the store changes, one verdict for threads asking at
// once. Each change is left a tick of the file system's clock to settle
// (longer than a look at the store stands for), so that the look is what
// sees it.
TEST_F(Trust, TheVerdictFollowsTheStore) {
  CaDir d;
  Debian(d);
  const std::string bundle = d.in_dir(std::string(trust::kBundleName));
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  const auto given = [&] {
    const char* const file = trust::BundleFor(d.dir().c_str());
    return file != nullptr ? std::string(file) : std::string("(defaults)");
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    bool stands_in;
  };
  const std::vector<Step> steps = {
      {"the Debian way", [] {}, true},
      {"a CA copied in by hand", [&] { WriteFile(d.in_dir("by-hand.pem"), pems().d); }, false},
      {"and removed again", [&] { fs::remove(d.in_dir("by-hand.pem")); }, true},
      {"libcurl refused the bundle", [] { trust::Refused(); }, false},
      {"the bundle written anew, and refused at once, still within a tick of the clock",
       [&] {
         d.bundle({pems().a, pems().b, pems().c});
         // Past the time a look stands for, within the tick.
         std::this_thread::sleep_for(std::chrono::milliseconds(12));
         EXPECT_EQ(given(), bundle);
         trust::Refused();
         EXPECT_EQ(given(), "(defaults)");
       },
       false},
      {"the store unchanged since", [] {}, false},
      {"the bundle written anew",
       [&] {
         d.bundle({pems().a, pems().b, pems().c});
       },
       true},
      {"a CA appended to the bundle",
       [&] {
         d.bundle({pems().a, pems().b, pems().c, pems().d});
       },
       true},
      {"the bundle replaced by one without a CA",
       [&] {
         WriteFile(d.in_dir("new"), pems().a + pems().b);
         fs::rename(d.in_dir("new"), bundle);
       },
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    settle();
    EXPECT_EQ(given(), step.stands_in ? bundle : "(defaults)");
  }
  // Four threads at once, the store just changed.
  d.bundle({pems().a, pems().b, pems().c});
  settle();
  std::array<std::string, 4> seen;
  std::vector<std::thread> threads;
  for (auto& s : seen) {
    threads.emplace_back([&s, &d] {
      const char* const file = trust::BundleFor(d.dir().c_str());
      s = file != nullptr ? file : "(defaults)";
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, bundle);
}

// The bundle's certificates must be read from the directory too: here the
// listing missed the bundle (it was renamed in meanwhile).
TEST_F(Trust, BundleNotListedKeepsTheDefaults) {
  trust::Store store;
  store.bundle = pems().a + pems().d;
  store.listed = true;
  store.entries = {{"A.pem", trust::Entry::Kind::kFile, pems().a}};
  EXPECT_FALSE(trust::BundleStandsIn(store, *trust::GnuTls()));
  store.entries.push_back({std::string(trust::kBundleName), trust::Entry::Kind::kBundle, ""});
  EXPECT_TRUE(trust::BundleStandsIn(store, *trust::GnuTls()));
}

}  // namespace
