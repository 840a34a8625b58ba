#include "trust.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "handles.hpp"
#include "tls_library.hpp"

namespace orvex::trust {
namespace {

// GnuTLS takes a path beginning so, in any case, for a token, not a file.
bool Pkcs11(std::string_view path) noexcept {
  constexpr std::string_view kScheme = "pkcs11:";
  return path.size() >= kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), path.begin(),
                    [](char a, char b) { return a == detail::AsciiLower(b); });
}

bool operator==(const timespec& a, const timespec& b) noexcept {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What a stat of the directory or the bundle shows of a change: entries
// added, removed or renamed (the directory's times), the bundle rewritten,
// replaced or its mode changed.
struct Seen {
  bool there = false;
  dev_t dev{};
  ino_t ino{};
  mode_t mode{};
  off_t size{};
  timespec mtime{};
  timespec ctime{};
};

bool operator==(const Seen& a, const Seen& b) noexcept {
  return a.there == b.there && a.dev == b.dev && a.ino == b.ino && a.mode == b.mode && a.size == b.size &&
         a.mtime == b.mtime && a.ctime == b.ctime;
}

Seen Look(const char* path) noexcept {
  struct stat st {};
  Seen seen;
  if (::stat(path, &st) != 0) return seen;
  seen = {true, st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
  return seen;
}

// The directory and its bundle, as a look saw them.
struct Stamps {
  Seen dir;
  Seen bundle;
  bool operator==(const Stamps& o) const noexcept { return dir == o.dir && bundle == o.bundle; }
};

// A change lands at the file system's clock tick: a timestamp within a tick
// of the look that saw it may be shared by a change just after. A tick is a
// jiffy (10 ms at most) where the times carry fractions of a second, and up
// to 2 s where they do not (FAT's, say).
bool Settled(const Stamps& seen, const timespec& now) noexcept {
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  const std::array<const timespec*, 4> times = {&seen.dir.mtime, &seen.dir.ctime, &seen.bundle.mtime,
                                                &seen.bundle.ctime};
  bool fractions = false;
  std::int64_t newest = 0;
  for (const timespec* t : times) {
    fractions = fractions || t->tv_nsec != 0;
    newest = std::max(newest, ns(*t));
  }
  const std::int64_t tick = fractions ? 20000000 : 2000000000;
  return ns(now) - newest > tick;
}

// The verdict on the directory last asked about, as it was seen then.
struct Verdict {
  std::mutex lock;
  // Every directory asked about, and its bundle's path, kept for the
  // process, so that a path handed out never changes under its caller: one
  // in any program, a few in a test.
  std::list<std::pair<std::string, std::string>> paths;
  const std::pair<std::string, std::string>* dir = nullptr;  // the last one; null: none yet
  Stamps seen;
  bool settled = false;  // any change since shows in `seen`
  bool stands_in = false;
  bool refused = false;  // libcurl refused the bundle as `refused_seen` shows it
  Stamps refused_seen;
  std::chrono::steady_clock::time_point looked;  // the last look at the store
};

// How long a look at the store stands for the gets after it: a get that
// reuses a kept connection loads no CA, and two stats on each would cost
// it several per cent.
constexpr std::chrono::milliseconds kLookStands{10};

Verdict& TheVerdict() noexcept {
  static Verdict verdict;
  return verdict;
}

}  // namespace

const char* BundleFor(const char* dir) noexcept {
  try {
    const TlsLibrary* const tls = GnuTls();
    if (tls == nullptr) return nullptr;
    Verdict& v = TheVerdict();
    const std::lock_guard<std::mutex> held(v.lock);
    if (v.dir == nullptr || v.dir->first != dir) {
      auto known =
          std::find_if(v.paths.begin(), v.paths.end(), [&](const auto& p) { return p.first == dir; });
      if (known == v.paths.end()) {
        std::string bundle = std::string(dir) + "/" + std::string(kBundleName);
        known = v.paths.emplace(v.paths.end(), dir, std::move(bundle));
      }
      v.dir = &*known;
      v.settled = false;
      v.refused = false;
    }
    const auto at = std::chrono::steady_clock::now();
    if (v.settled && at - v.looked < kLookStands) return v.stands_in ? v.dir->second.c_str() : nullptr;
    v.looked = at;
    const Stamps now{Look(v.dir->first.c_str()), Look(v.dir->second.c_str())};
    if (!v.settled || !(now == v.seen)) {
      timespec start{};
      ::clock_gettime(CLOCK_REALTIME, &start);
      v.settled = false;
      v.stands_in = false;
      // Taken before the reading: a change while it reads shows next time.
      v.seen = now;
      v.stands_in = !(v.refused && now == v.refused_seen) && BundleStandsIn(Read(v.dir->first), *tls);
      v.settled = Settled(now, start);
    }
    return v.stands_in ? v.dir->second.c_str() : nullptr;
  } catch (...) {
    // no memory: libcurl's defaults
  }
  return nullptr;
}

const char* Bundle(CURL* easy) noexcept {
  try {
#if LIBCURL_VERSION_NUM >= 0x075400
    // Checked against 7.88's GnuTLS back end: a CA file is loaded with
    // gnutls_certificate_set_x509_trust_file, and its failure fails the
    // get with CURLE_SSL_CACERT_BADFILE before a byte is sent (see
    // Refused); a directory with gnutls_certificate_set_x509_trust_dir.
    // Asked once: libcurl formats its TLS library's version on every call.
    static const bool checked = [] {
      const curl_version_info_data* const info = curl_version_info(CURLVERSION_NOW);
      return info != nullptr && info->version_num >= 0x075400 && info->version_num < 0x080000 &&
             info->ssl_version != nullptr && std::string_view(info->ssl_version).rfind("GnuTLS/", 0) == 0;
    }();
    if (!checked) return nullptr;
    char* file = nullptr;
    char* dir = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &file) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_CAPATH, &dir) != CURLE_OK || (file != nullptr && *file != '\0') ||
        dir == nullptr || *dir == '\0' || Pkcs11(dir)) {
      return nullptr;
    }
    return BundleFor(dir);
#else
    static_cast<void>(easy);
#endif
  } catch (...) {
    // no memory: libcurl's defaults
  }
  return nullptr;
}

void Refused() noexcept {
  Verdict& v = TheVerdict();
  const std::lock_guard<std::mutex> held(v.lock);
  v.stands_in = false;
  v.refused = true;
  v.refused_seen = v.seen;
}

}  // namespace orvex::trust
