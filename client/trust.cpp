#include "trust.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace orvex::trust {
namespace {

// ---------------------------------------------------------------------------
// Reading the directory

// GnuTLS builds each entry's path in a buffer of _POSIX_PATH_MAX bytes: a
// longer one is cut short, and some other file read.
constexpr std::size_t kGnutlsPathMax = 256;

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// `name` (under `dir`, a descriptor or AT_FDCWD) read as GnuTLS reads a CA
// file, fopen and read to the end, links followed: a regular file into
// `bytes`; kNothing where GnuTLS gets no file to read (nothing behind the
// name, or a directory); kDoubt for the rest. Anything GnuTLS would open
// there, it opens on every fresh handle: opening it here once adds nothing,
// and O_NONBLOCK keeps a pipe from holding this up where it would hold up
// GnuTLS.
Entry::Kind ReadAsGnuTls(int dir, const char* name, std::string& bytes) {
  const Descriptor fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return errno == ENOENT ? Entry::Kind::kNothing : Entry::Kind::kDoubt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Entry::Kind::kDoubt;
  if (S_ISDIR(st.st_mode)) return Entry::Kind::kNothing;
  if (!S_ISREG(st.st_mode)) return Entry::Kind::kDoubt;
  bytes.assign(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(2 * bytes.size());
    const ssize_t n = ::read(fd.get(), &bytes[have], bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Entry::Kind::kDoubt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return Entry::Kind::kFile;
}

// ---------------------------------------------------------------------------
// PEM as GnuTLS 3.7 reads it (gnutls_x509_crt_list_import, then
// _gnutls_fbase64_decode for each block)

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE";
constexpr std::string_view kBeginOther = "-----BEGIN X509 CERTIFICATE";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kEnd = "-----END ";

// Each byte's worth in base64; kBlank for what GnuTLS drops before
// decoding, kPad for '=', kBad for the rest.
constexpr unsigned char kBlank = 64;
constexpr unsigned char kPad = 65;
constexpr unsigned char kBad = 66;
constexpr std::array<unsigned char, 256> SextetTable() {
  std::array<unsigned char, 256> table{};
  for (auto& value : table) value = kBad;
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char value = 0;
  for (const char c : kDigits) table.at(static_cast<unsigned char>(c)) = value++;
  for (const char c : {'\n', '\r', ' ', '\t'}) table.at(static_cast<unsigned char>(c)) = kBlank;
  table.at('=') = kPad;
  return table;
}
constexpr std::array<unsigned char, 256> kSextets = SextetTable();

// Plain base64 with its padding, between blanks GnuTLS drops; anything
// GnuTLS (nettle) might read otherwise (other characters, data after the
// padding, a short or uneven end, bits left over) gives nothing.
std::optional<std::string> Base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  std::uint32_t bits = 0;
  int held = 0;
  int padding = 0;
  for (const char c : text) {
    const unsigned char value = kSextets.at(static_cast<unsigned char>(c));
    if (value < kBlank && padding == 0) {
      bits = bits << 6U | value;
      if (++held == 4) {
        out[size++] = static_cast<char>(bits >> 16U & 0xffU);
        out[size++] = static_cast<char>(bits >> 8U & 0xffU);
        out[size++] = static_cast<char>(bits & 0xffU);
        bits = 0;
        held = 0;
      }
    } else if (value == kPad) {
      if (++padding > 2) return std::nullopt;
    } else if (value != kBlank) {
      return std::nullopt;
    }
  }
  if (held == 2 && padding == 2 && (bits & 0xfU) == 0) {
    out[size++] = static_cast<char>(bits >> 4U & 0xffU);
  } else if (held == 3 && padding == 1 && (bits & 0x3U) == 0) {
    out[size++] = static_cast<char>(bits >> 10U & 0xffU);
    out[size++] = static_cast<char>(bits >> 2U & 0xffU);
  } else if (held != 0 || padding != 0) {
    return std::nullopt;
  }
  if (size == 0) return std::nullopt;
  out.resize(size);
  return out;
}

// The certificates GnuTLS finds in one PEM file, as DER, in its order: none
// when no block begins "-----BEGIN CERTIFICATE" (it then adds nothing), and
// nothing at all when a block does not decode here exactly as there. Blocks
// are found as GnuTLS finds them: each from the next such text on, whatever
// its label goes on to say, its base64 after the next five dashes, up to
// "-----END ". The older label "X509 CERTIFICATE", which GnuTLS looks for
// in its own way, is not followed here.
std::optional<std::vector<std::string>> Certificates(std::string_view text) {
  std::vector<std::string> found;
  if (text.find(kBeginOther) != std::string_view::npos) return std::nullopt;
  for (auto at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    const std::string_view block = text.substr(at);
    if (block.size() < 4 + kEnd.size()) return std::nullopt;
    const auto open = block.find(kDashes, 1);
    if (open == std::string_view::npos) return std::nullopt;
    const auto body = open + kDashes.size();
    const auto close = block.find(kEnd, body);
    if (close == std::string_view::npos || close - body < 4) return std::nullopt;
    auto der = Base64(block.substr(body, close - body));
    if (!der) return std::nullopt;
    found.push_back(std::move(*der));
  }
  return found;
}

// ---------------------------------------------------------------------------
// DER, only as far as a certificate GnuTLS has imported needs walking

struct Tlv {
  unsigned char tag = 0;
  std::string_view whole;
  std::string_view content;
};

bool Take(std::string_view& in, Tlv& out) noexcept {
  if (in.size() < 2) return false;
  const auto tag = static_cast<unsigned char>(in[0]);
  if ((tag & 0x1fU) == 0x1fU) return false;
  std::size_t length = static_cast<unsigned char>(in[1]);
  std::size_t header = 2;
  if ((length & 0x80U) != 0) {
    const std::size_t bytes = length & 0x7fU;
    if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes) return false;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = length << 8U | static_cast<unsigned char>(in[2 + i]);
    header += bytes;
  }
  if (in.size() - header < length) return false;
  out = {tag, in.substr(0, header + length), in.substr(header, length)};
  in.remove_prefix(header + length);
  return true;
}

// What a trusted certificate brings to a verification as an issuer, apart
// from its validity: GnuTLS 3.7's verify_crt reads its name, key, key
// identifier, CA flag, path length, key usage, name constraints and TLS
// features (all of them extensions), its version and, for a version 1 CA,
// whether it issued itself; never its serial number or its own signature.
struct Issuer {
  std::string_view version, issuer, subject, key, issuer_id, subject_id;
  std::vector<std::string_view> extensions;  // sorted: their order is not read
  bool operator==(const Issuer& o) const {
    return version == o.version && issuer == o.issuer && subject == o.subject && key == o.key &&
           issuer_id == o.issuer_id && subject_id == o.subject_id && extensions == o.extensions;
  }
};

// The next element, which must be a SEQUENCE: all of its bytes.
bool Sequence(std::string_view& in, std::string_view& whole) noexcept {
  Tlv t;
  if (!Take(in, t) || t.tag != 0x30) return false;
  whole = t.whole;
  return true;
}

std::optional<Issuer> Parse(std::string_view der) {
  Tlv cert;
  Tlv tbs;
  if (!Take(der, cert) || cert.tag != 0x30 || !der.empty()) return std::nullopt;
  std::string_view in = cert.content;
  if (!Take(in, tbs) || tbs.tag != 0x30) return std::nullopt;
  in = tbs.content;
  Issuer f;
  Tlv t;
  if (!Take(in, t)) return std::nullopt;
  if (t.tag == 0xa0) {
    f.version = t.whole;
    if (!Take(in, t)) return std::nullopt;
  }
  std::string_view algorithm;
  std::string_view validity;
  if (t.tag != 0x02 || !Sequence(in, algorithm) || !Sequence(in, f.issuer) || !Sequence(in, validity) ||
      !Sequence(in, f.subject) || !Sequence(in, f.key)) {
    return std::nullopt;
  }
  while (!in.empty()) {
    if (!Take(in, t)) return std::nullopt;
    if (t.tag == 0x81) {
      f.issuer_id = t.whole;
    } else if (t.tag == 0x82) {
      f.subject_id = t.whole;
    } else if (t.tag == 0xa3) {
      std::string_view list = t.content;
      Tlv all;
      if (!Take(list, all) || all.tag != 0x30 || !list.empty()) return std::nullopt;
      for (std::string_view each = all.content; !each.empty();) {
        std::string_view extension;
        if (!Sequence(each, extension)) return std::nullopt;
        f.extensions.push_back(extension);
      }
    } else {
      return std::nullopt;
    }
  }
  std::sort(f.extensions.begin(), f.extensions.end());
  return f;
}

// ---------------------------------------------------------------------------
// Which issuer GnuTLS picks

// GnuTLS 3.7 keeps the trusted certificates in 127 lists, chosen by a hash
// of the subject name's bytes (verify-high.c, with gnulib's hash_pjw_bare),
// each in the order the certificates were first added. As a certificate's
// issuer it takes, from the list of the issuer name it names, the last
// certificate whose subject is that name (by the bytes, else by GnuTLS's
// text for both), whose key identifier matches and that is valid now, else
// the first that matches at all (verify.c, find_issuer).
constexpr std::size_t kLists = 127;

std::size_t ListOf(std::string_view dn) noexcept {
  constexpr std::size_t kBits = sizeof(std::size_t) * CHAR_BIT;
  const std::size_t hash = std::accumulate(dn.begin(), dn.end(), std::size_t{0}, [](std::size_t h, char c) {
    return static_cast<unsigned char>(c) + ((h << 9U) | (h >> (kBits - 9U)));
  });
  return hash % kLists;
}

struct Trusted {
  Issuer as_issuer;
  std::size_t from_bundle;  // position when the bundle alone is read
  std::size_t from_dir;     // position when the directory is read
};

// Read from the directory, each certificate comes at its first entry's
// place; from the bundle, at its own. Where two of one list swap places, the
// pick above may differ: only when they could never be picked for one
// certificate (names GnuTLS holds apart) or are the same issuer in all it
// reads but their validity (and the pick favours the valid one) is that
// harmless.
bool SamePicks(const std::vector<Trusted>& trusted, const TlsLibrary& tls) {
  std::array<std::vector<const Trusted*>, kLists> lists;
  for (const Trusted& t : trusted) lists.at(ListOf(t.as_issuer.subject)).push_back(&t);
  std::unordered_map<std::string_view, std::optional<std::string>> texts;
  const auto text = [&](std::string_view dn) -> const std::optional<std::string>& {
    auto found = texts.find(dn);
    if (found == texts.end()) found = texts.emplace(dn, tls.name(dn)).first;
    return found->second;
  };
  for (const auto& list : lists) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        const Trusted& a = *list[i];
        const Trusted& b = *list[j];
        if ((a.from_bundle < b.from_bundle) == (a.from_dir < b.from_dir) || a.as_issuer == b.as_issuer)
          continue;
        const std::string_view x = a.as_issuer.subject;
        const std::string_view y = b.as_issuer.subject;
        if (x == y) return false;
        const auto& tx = text(x);
        const auto& ty = text(y);
        if (tx && ty && *tx == *ty) return false;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// GnuTLS itself

// The few entry points of GnuTLS 3.7 used here, declared by its ABI
// (libgnutls.so.30), so that orvex builds without GnuTLS's headers and
// links no TLS library of its own: where libcurl runs on GnuTLS, GnuTLS is
// already loaded, and only then is it asked. InDatum is filled here and
// read by GnuTLS alone.
struct InDatum {
  const char* data;   // cppcheck-suppress unusedStructMember
  unsigned int size;  // cppcheck-suppress unusedStructMember
};
struct OutDatum {
  char* data;
  unsigned int size;
};
using CrtInit = int (*)(void**);
using CrtImport = int (*)(void*, const InDatum*, int);
using CrtDeinit = void (*)(void*);
using RdnGet2 = int (*)(const InDatum*, OutDatum*, unsigned int);
using CheckVersion = const char* (*)(const char*);
using FreeFunction = void (*)(void*);
constexpr int kFormatDer = 0;  // GNUTLS_X509_FMT_DER

template <class Function>
Function Symbol(void* library, const char* name) noexcept {
  if (library == nullptr) return nullptr;
  // dlsym hands every symbol over as data.
  return reinterpret_cast<Function>(::dlsym(library, name));  // NOLINT(*-reinterpret-cast)
}

class GnuTlsLibrary final : public TlsLibrary {
 public:
  // `library` stays open for the process: GnuTLS does, as libcurl's.
  explicit GnuTlsLibrary(void* library) noexcept
      : init_(Symbol<CrtInit>(library, "gnutls_x509_crt_init")),
        import_(Symbol<CrtImport>(library, "gnutls_x509_crt_import")),
        deinit_(Symbol<CrtDeinit>(library, "gnutls_x509_crt_deinit")),
        rdn_(Symbol<RdnGet2>(library, "gnutls_x509_rdn_get2")),
        free_(library == nullptr ? nullptr : static_cast<FreeFunction*>(::dlsym(library, "gnutls_free"))) {
    const auto version = Symbol<CheckVersion>(library, "gnutls_check_version");
    const char* const number = version != nullptr ? version(nullptr) : nullptr;
    usable_ = number != nullptr && std::string_view(number).rfind("3.7.", 0) == 0 && init_ != nullptr &&
              import_ != nullptr && deinit_ != nullptr && rdn_ != nullptr && free_ != nullptr &&
              *free_ != nullptr;
  }
  [[nodiscard]] bool usable() const noexcept { return usable_; }

  [[nodiscard]] bool imports(std::string_view der) const override {
    if (der.size() > UINT_MAX) return false;
    void* crt = nullptr;
    if (init_(&crt) < 0) return false;
    const InDatum data{der.data(), static_cast<unsigned int>(der.size())};
    const bool imported = import_(crt, &data, kFormatDer) >= 0;
    deinit_(crt);
    return imported;
  }

  [[nodiscard]] std::optional<std::string> name(std::string_view dn) const override {
    if (dn.size() > UINT_MAX) return std::nullopt;
    const InDatum data{dn.data(), static_cast<unsigned int>(dn.size())};
    OutDatum text{nullptr, 0};
    if (rdn_(&data, &text, 0) < 0) return std::nullopt;
    const auto release = [slot = free_](char* p) { (*slot)(p); };
    const std::unique_ptr<char, decltype(release)> owned(text.data, release);
    return std::string(text.data, text.size);
  }

 private:
  CrtInit init_;
  CrtImport import_;
  CrtDeinit deinit_;
  RdnGet2 rdn_;
  FreeFunction* free_;  // a variable of GnuTLS's holding its free()
  bool usable_ = false;
};

char Lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// GnuTLS takes a path beginning so, in any case, for a token, not a file.
bool Pkcs11(std::string_view path) noexcept {
  constexpr std::string_view kScheme = "pkcs11:";
  return path.size() >= kScheme.size() && std::equal(kScheme.begin(), kScheme.end(), path.begin(),
                                                     [](char a, char b) { return a == Lower(b); });
}

}  // namespace

Store Read(const std::string& dir) {
  Store store;
  std::string bytes;
  if (ReadAsGnuTls(AT_FDCWD, (dir + "/" + std::string(kBundleName)).c_str(), bytes) != Entry::Kind::kFile) {
    return store;
  }
  store.bundle = std::move(bytes);
  const std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (listing == nullptr) return store;
  for (;;) {
    errno = 0;
    const dirent* const d = ::readdir(listing.get());
    if (d == nullptr) {
      store.listed = errno == 0;
      return store;
    }
    // What GnuTLS's load_dir_certs reads.
    if (d->d_type != DT_REG && d->d_type != DT_LNK && d->d_type != DT_UNKNOWN) continue;
    Entry entry;
    entry.name = static_cast<const char*>(d->d_name);
    if (dir.size() + 1 + entry.name.size() >= kGnutlsPathMax) {
      entry.kind = Entry::Kind::kDoubt;
    } else if (entry.name == kBundleName) {
      entry.kind = Entry::Kind::kBundle;
    } else {
      // The same file as GnuTLS's dir + "/" + name, at fewer lookups.
      entry.kind = ReadAsGnuTls(::dirfd(listing.get()), entry.name.c_str(), entry.bytes);
    }
    store.entries.push_back(std::move(entry));
  }
}

bool BundleStandsIn(const Store& store, const TlsLibrary& tls) {
  if (!store.bundle || !store.listed) return false;
  const auto bundle = Certificates(*store.bundle);
  if (!bundle) return false;
  // Each certificate once, at its first place.
  std::unordered_map<std::string_view, std::size_t> from_bundle;
  std::vector<std::string_view> order;
  for (const auto& der : *bundle) {
    if (from_bundle.emplace(der, order.size()).second) order.push_back(der);
  }
  std::unordered_map<std::string_view, std::size_t> from_dir;
  for (const auto& entry : store.entries) {
    switch (entry.kind) {
      case Entry::Kind::kNothing:
        break;
      case Entry::Kind::kDoubt:
        return false;
      case Entry::Kind::kBundle:
        for (const auto der : order) from_dir.emplace(der, from_dir.size());
        break;
      case Entry::Kind::kFile: {
        const auto certs = Certificates(entry.bytes);
        if (!certs) return false;
        for (const auto& der : *certs) {
          const auto found = from_bundle.find(der);
          if (found == from_bundle.end()) return false;
          from_dir.emplace(found->first, from_dir.size());
        }
        break;
      }
    }
  }
  // The bundle's certificates are all read from the directory too.
  if (from_dir.size() != from_bundle.size()) return false;
  // All must load, as a CA file does: the dearest step, so the last but one.
  if (!std::all_of(order.begin(), order.end(), [&](std::string_view der) { return tls.imports(der); })) {
    return false;
  }
  std::vector<Trusted> trusted;
  trusted.reserve(order.size());
  for (const auto der : order) {
    auto as_issuer = Parse(der);
    if (!as_issuer) return false;
    trusted.push_back({std::move(*as_issuer), from_bundle.at(der), from_dir.at(der)});
  }
  return SamePicks(trusted, tls);
}

const TlsLibrary* GnuTls() noexcept {
  static const GnuTlsLibrary loaded(::dlopen("libgnutls.so.30", RTLD_LAZY | RTLD_NOLOAD));
  return loaded.usable() ? &loaded : nullptr;
}

std::string Bundle(CURL* easy) noexcept {
  try {
#if LIBCURL_VERSION_NUM >= 0x075400
    // Checked against 7.88's GnuTLS back end: a CA file is loaded with
    // gnutls_certificate_set_x509_trust_file, and its failure fails the
    // get; a directory with gnutls_certificate_set_x509_trust_dir.
    const curl_version_info_data* const info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->version_num < 0x075400 || info->version_num >= 0x080000 ||
        info->ssl_version == nullptr || std::string_view(info->ssl_version).rfind("GnuTLS/", 0) != 0) {
      return {};
    }
    char* file = nullptr;
    char* dir = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &file) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_CAPATH, &dir) != CURLE_OK || (file != nullptr && *file != '\0') ||
        dir == nullptr || *dir == '\0' || Pkcs11(dir)) {
      return {};
    }
    const TlsLibrary* const tls = GnuTls();
    if (tls != nullptr && BundleStandsIn(Read(dir), *tls))
      return std::string(dir) + "/" + std::string(kBundleName);
#else
    static_cast<void>(easy);
#endif
  } catch (...) {
    // no memory: libcurl's defaults
  }
  return {};
}

}  // namespace orvex::trust
