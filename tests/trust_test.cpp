// When the bundle may be read instead of libcurl's CA directory
// (client/trust.hpp): the decision over directory states this test lays
// out in directories of its own, read the way GnuTLS reads them and judged
// by the GnuTLS this program runs (the GnuTLS flavour of libcurl's). The
// end-to-end cases against libcurl's own answer are in trust_e2e_test.cpp.

#include "trust.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testworld/certs.hpp"
#include "testworld/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace trust = orvex::trust;
using orvex_test::ReadFile;
using orvex_test::TempDir;
using orvex_test::WriteFile;

// Throwaway CA certificates, as PEM.
struct Pems {
  std::string a, b, c, d;
  std::string twin, twin_renewed, twin_other_key;  // one name: the same key renewed, and another key
};

Pems MakePems() {
  const TempDir dir;
  const auto pem = [&](const orvex_test::TestCa& ca, bool renewed = false) {
    const std::string path = dir.file("ca.pem");
    renewed ? ca.write_renewed(path) : ca.write_cert(path);
    return ReadFile(path);
  };
  const orvex_test::TestCa twin("orvex trust test twin");
  return {pem(orvex_test::TestCa("orvex trust test A")),
          pem(orvex_test::TestCa("orvex trust test B")),
          pem(orvex_test::TestCa("orvex trust test C")),
          pem(orvex_test::TestCa("orvex trust test D")),
          pem(twin),
          pem(twin, true),
          pem(orvex_test::TestCa("orvex trust test twin"))};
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trust::Store store;
    store.bundle = c.first + c.second;
    store.listed = true;
    const trust::Entry first{"first.pem", trust::Entry::Kind::kFile, c.first};
    const trust::Entry second{"second.pem", trust::Entry::Kind::kFile, c.second};
    store.entries =
        c.swapped ? std::vector<trust::Entry>{second, first} : std::vector<trust::Entry>{first, second};
    store.entries.push_back({std::string(trust::kBundleName), trust::Entry::Kind::kBundle, ""});
    EXPECT_EQ(trust::BundleStandsIn(store, *trust::GnuTls()), c.stands_in);
  }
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
