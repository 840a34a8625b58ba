// orvex-trust-probe [--state STATE] [--then STATE] [--threads N] [--as-nobody]
// URL: orvex's trust against libcurl's own, in one process state. Run only
// under orvex-testhost with --trust debian, whose /etc/ssl/certs is a
// private copy in its world: it first puts that copy into STATE (as the
// namespace's root), then, as uid 65534 with --as-nobody, makes
//   a get through orvex::Curl (the first, which makes the CA choice), on N
//   threads at once with --threads (each its own client),
//   with --then, puts the copy into that state as well (as the user the
//   gets run as), the process going on, and makes an orvex get there (the
//   first after the change, which makes the choice anew),
//   another orvex get, watching which files of /etc/ssl/certs are opened,
//   a get through a plain libcurl handle with its defaults, watched alike,
// and prints one line:
//   first=CODE [changed=CODE] orvex=CODE libcurl=CODE orvex_opens=NAMES
//   libcurl_opens=NAMES
// (first=mixed when the threads' codes differ; changed= with --then). Each state is left to
// settle (a tick of the file system's clock) before the gets that follow
// it, so that the choice made is the one that lasts (client/trust.hpp).
// NAMES are the names opened in the directory itself, sorted, comma
// separated ("." is the directory, listed; "?" when it cannot be watched);
// a file read through a link shows under the link's target instead.
// States (none: as update-ca-certificates left it):
//   by-hand              the untrusted CA copied in, with a link named by its hash
//   by-hand-then-update  the same, then update-ca-certificates again
//   update               update-ca-certificates again (after by-hand, with --then)
//   appended             the untrusted CA appended to the file the world's CA
//                        entry links to (the directory does not change)
//   bundle-emptied, bundle-without-ca, bundle-bad-cert (one GnuTLS refuses
//                        appended: the world's CA mislabelled),
//   bundle-unreadable (mode 0600), bundle-directory (a directory instead),
//   bundle-directory-alone (nothing else left in the directory)
//   dangling             a link to nothing added
//   subdirectory         a directory holding the untrusted CA, and a link to it
//   dir-0711             the directory at mode 0711
// Exit status 3 when uid 65534 cannot be taken here, 125 on its own failures.

#include <curl/curl.h>
#include <grp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <orvex/curl.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "target.hpp"
#include "testworld/certs.hpp"
#include "testworld/files.hpp"
#include "testworld/process.hpp"
#include "testworld/reports.hpp"

namespace {

namespace fs = std::filesystem;
using orvex_test::ReadFile;
using orvex_test::WriteFile;

constexpr const char* kDir = "/etc/ssl/certs";
constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr uid_t kNobody = 65534;

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "orvex-trust-probe: " << what << '\n';
  std::exit(125);
}

std::string World() {
  const std::string world = orvex_test::WorldDir();
  if (world.empty()) Fail(std::string("not under orvex-testhost (no ") + orvex_test::kWorldVariable + ")");
  return world;
}

dev_t Device(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) Fail("cannot stat " + path + ": " + std::strerror(errno));
  return st.st_dev;
}

// Every write goes to a file of the test host's world, never through a link
// into the system's store.
std::string Own(const std::string& path) {
  const std::string real = fs::canonical(path).string();
  if (Device(real) != Device(World())) Fail("refusing to write " + real + ": not in the test host's world");
  return real;
}

// The name `openssl rehash` gives the certificate in `pem`.
std::string HashName(const std::string& pem) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  const std::unique_ptr<X509, decltype(&X509_free)> cert(
      in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) Fail("cannot read the untrusted CA");
  std::array<char, 16> name{};
  std::snprintf(name.data(), name.size(), "%08lx.0", X509_subject_name_hash(cert.get()));
  return name.data();
}

void UpdateCaCertificates() {
  const auto r = orvex_test::Run({"/usr/sbin/update-ca-certificates", "--hooksdir", World() + "/no-hooks"});
  if (r.status != 0) Fail("update-ca-certificates failed: " + r.err);
}

void Lay(const std::string& state) {
  // Made only where the test host shows a certificate from it.
  const auto untrusted = [] { return ReadFile(World() + "/untrusted-ca.pem"); };
  const std::string bundle = Own(kBundle);
  const auto by_hand = [&] {
    WriteFile(std::string(kDir) + "/by-hand.pem", untrusted());
    fs::create_symlink("by-hand.pem", std::string(kDir) + "/" + HashName(untrusted()));
  };
  if (state == "by-hand") {
    by_hand();
  } else if (state == "by-hand-then-update") {
    by_hand();
    UpdateCaCertificates();
  } else if (state == "appended") {
    const std::string file = Own(std::string(kDir) + "/orvex-test-ca.pem");
    WriteFile(file, ReadFile(file) + untrusted());
  } else if (state == "bundle-emptied") {
    WriteFile(bundle, "");
  } else if (state == "bundle-without-ca") {
    std::string all = ReadFile(bundle);
    const std::string ca = ReadFile(World() + "/ca.pem");
    const auto at = all.find(ca);
    if (at == std::string::npos) Fail("the world's CA is not in the bundle");
    WriteFile(bundle, all.erase(at, ca.size()));
  } else if (state == "bundle-bad-cert") {
    // Well-formed, but GnuTLS refuses it, and with it the whole file.
    WriteFile(bundle, ReadFile(bundle) + orvex_test::Mislabelled(ReadFile(World() + "/ca.pem")));
  } else if (state == "bundle-unreadable") {
    fs::permissions(bundle, fs::perms::owner_read | fs::perms::owner_write);
  } else if (state == "bundle-directory" || state == "bundle-directory-alone") {
    if (state == "bundle-directory-alone") {
      // Removing a link never touches what it points to.
      std::vector<fs::path> all;
      for (const auto& entry : fs::directory_iterator(kDir)) all.push_back(entry.path());
      for (const auto& path : all) fs::remove_all(path);
    } else {
      fs::remove(bundle);
    }
    fs::create_directory(kBundle);
  } else if (state == "update") {
    UpdateCaCertificates();
  } else if (state == "dangling") {
    fs::create_symlink("/nonexistent/orvex-gone.pem", std::string(kDir) + "/orvex-gone.pem");
  } else if (state == "subdirectory") {
    fs::create_directory(std::string(kDir) + "/orvex-more");
    WriteFile(std::string(kDir) + "/orvex-more/untrusted.pem", untrusted());
    fs::create_directory_symlink("orvex-more", std::string(kDir) + "/orvex-more-link");
  } else if (state == "dir-0711") {
    fs::permissions(Own(kDir), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  } else if (state != "debian") {
    Fail("no state named " + state);
  }
}

// The names opened in the directory while it lives.
class Opens {
 public:
  Opens() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watching_ = fd_ >= 0 && ::inotify_add_watch(fd_, kDir, IN_OPEN) >= 0;
  }
  ~Opens() {
    if (fd_ >= 0) ::close(fd_);
  }
  Opens(const Opens&) = delete;
  Opens& operator=(const Opens&) = delete;
  std::string names() const {
    if (!watching_) return "?";
    std::set<std::string> seen;
    alignas(inotify_event) std::array<char, 65536> buf{};
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        inotify_event event{};
        std::memcpy(&event, buf.data() + at, sizeof event);
        const char* name = buf.data() + at + sizeof event;
        seen.insert(event.len == 0 ? std::string(".") : std::string(name));
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    std::string joined;
    for (const auto& s : seen) joined += (joined.empty() ? "" : ",") + s;
    return joined.empty() ? "-" : joined;
  }

 private:
  int fd_;
  bool watching_ = false;
};

CURLcode OrvexGet(const std::string& url) {
  orvex::Curl client;
  client.timeout(orvex_fetch::kTimeoutMs);
  client.get(url);
  return client.lastresult();
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

CURLcode PlainGet(const std::string& url) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return CURLE_FAILED_INIT;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(orvex_fetch::kTimeoutMs));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Discard);
  return curl_easy_perform(easy.get());
}

// Longer than a tick of the file system's clock, so that a verdict on the
// state just laid lasts.
void Settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

int main(int argc, char** argv) {
  std::string state = "debian";
  std::string then;
  int threads = 1;
  bool nobody = false;
  int i = 1;
  for (; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--state" && i + 2 < argc) {
      state = argv[++i];
    } else if (flag == "--then" && i + 2 < argc) {
      then = argv[++i];
    } else if (flag == "--threads" && i + 2 < argc) {
      threads = std::atoi(argv[++i]);
      if (threads < 1 || threads > 64) Fail("--threads takes 1 to 64");
    } else if (flag == "--as-nobody") {
      nobody = true;
    } else {
      break;
    }
  }
  if (i + 1 != argc) {
    std::cerr << "usage: orvex-trust-probe [--state STATE] [--then STATE] [--threads N] [--as-nobody] URL\n";
    return 2;
  }
  const std::string url = argv[i];
  try {
    if (Device(kDir) != Device(World())) Fail(std::string(kDir) + " is not the test host's private copy");
    Lay(state);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  if (nobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
    std::cout << "no uid 65534 here: " << std::strerror(errno) << '\n';
    return 3;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Settle();
  std::vector<CURLcode> firsts(static_cast<std::size_t>(threads), CURLE_OK);
  {
    std::vector<std::thread> running;
    for (auto& code : firsts) running.emplace_back([&code, &url] { code = OrvexGet(url); });
    for (auto& t : running) t.join();
  }
  if (!then.empty()) {
    try {
      Lay(then);
    } catch (const std::exception& e) {
      Fail(e.what());
    }
    Settle();
  }
  const CURLcode changed = then.empty() ? CURLE_OK : OrvexGet(url);
  std::string orvex_opens;
  CURLcode orvex = CURLE_OK;
  {
    const Opens watch;
    orvex = OrvexGet(url);
    orvex_opens = watch.names();
  }
  std::string libcurl_opens;
  CURLcode libcurl = CURLE_OK;
  {
    const Opens watch;
    libcurl = PlainGet(url);
    libcurl_opens = watch.names();
  }
  const bool same = std::all_of(firsts.begin(), firsts.end(), [&](CURLcode c) { return c == firsts[0]; });
  std::cout << "first=" << (same ? std::to_string(firsts[0]) : std::string("mixed"));
  if (!then.empty()) std::cout << " changed=" << changed;
  std::cout << " orvex=" << orvex << " libcurl=" << libcurl << " orvex_opens=" << orvex_opens
            << " libcurl_opens=" << libcurl_opens << '\n';
  curl_global_cleanup();
  return 0;
}
