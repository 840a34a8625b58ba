#include "trust.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <thread>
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

// A file as fstat shows it: the same identity and times, the same bytes.
struct FileId {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  timespec ctime;
};

bool operator==(const timespec& a, const timespec& b) noexcept {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

FileId IdOf(const struct stat& st) noexcept {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool operator==(const FileId& a, const FileId& b) noexcept {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime && a.ctime == b.ctime;
}

// `name` (under `dir`, a descriptor or AT_FDCWD) read as GnuTLS reads a CA
// file, fopen and read to the end, links followed: a regular file into
// `bytes` (and what fstat said of it into `id`); kNothing where GnuTLS gets
// no file to read (nothing behind the name, or a directory); kDoubt for the
// rest. Anything GnuTLS would open there, it opens on every fresh handle:
// opening it here once adds nothing, and O_NONBLOCK keeps a pipe from
// holding this up where it would hold up GnuTLS.
Entry::Kind ReadAsGnuTls(int dir, const char* name, std::string& bytes, std::optional<FileId>& id) {
  const Descriptor fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return errno == ENOENT ? Entry::Kind::kNothing : Entry::Kind::kDoubt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Entry::Kind::kDoubt;
  if (S_ISDIR(st.st_mode)) return Entry::Kind::kNothing;
  if (!S_ISREG(st.st_mode)) return Entry::Kind::kDoubt;
  bytes.assign(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  const auto size = static_cast<std::size_t>(st.st_size);
  for (;;) {
    if (have == bytes.size()) bytes.resize(2 * bytes.size());
    const std::size_t asked = bytes.size() - have;
    const ssize_t n = ::read(fd.get(), &bytes[have], asked);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Entry::Kind::kDoubt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    // Short of what was asked, at the size fstat gave: a regular file's end,
    // without a read more to see it.
    if (static_cast<std::size_t>(n) < asked && have == size) break;
  }
  bytes.resize(have);
  // Read to the end at the size fstat gave: read again unchanged, it gives
  // these bytes.
  if (have == size) id = IdOf(st);
  return Entry::Kind::kFile;
}

// Runs `each(i)` for every i of `todo`, on this thread and on up to five
// more where there are many: each read is a few system calls, most of them
// the kernel walking a path, and those run side by side. Throws
// std::bad_alloc when any ran out of memory; a thread that cannot be
// started leaves its share to the others.
template <class Each>
void Spread(const std::vector<std::size_t>& todo, const Each& each) {
  constexpr std::size_t kHelpers = 5;
  constexpr std::size_t kEach = 24;  // fewer reads than this to a thread cost more than they save
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&]() noexcept {
    for (std::size_t k = next++; k < todo.size(); k = next++) {
      try {
        each(todo[k]);
      } catch (...) {
        failed = true;
      }
    }
  };
  std::vector<std::thread> helpers;
  try {
    const std::size_t wanted = std::min(kHelpers, todo.size() / kEach);
    helpers.reserve(wanted);
    while (helpers.size() < wanted) helpers.emplace_back(work);
  } catch (...) {
    // fewer helpers
  }
  work();
  for (auto& helper : helpers) helper.join();
  if (failed) throw std::bad_alloc();
}

// The names update-ca-certificates (openssl rehash) gives its links by a
// certificate's hash, "89abcdef.0": each leads to another entry.
bool HashName(std::string_view name) noexcept {
  constexpr std::size_t kHex = 8;
  if (name.size() < kHex + 2 || name[kHex] != '.') return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + kHex, hex) &&
         std::all_of(name.begin() + kHex + 1, name.end(), digit);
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
  const auto sextet = [&](std::size_t at) -> std::uint32_t {
    return kSextets.at(static_cast<unsigned char>(text[at]));
  };
  for (std::size_t at = 0; at < text.size();) {
    // Whole quanta where nothing is held: the lines of a PEM block.
    if (held == 0 && padding == 0) {
      for (; text.size() - at >= 4; at += 4) {
        const std::uint32_t a = sextet(at);
        const std::uint32_t b = sextet(at + 1);
        const std::uint32_t c = sextet(at + 2);
        const std::uint32_t d = sextet(at + 3);
        // Every mark (blank, pad, bad) has bit 6 set, and no sextet has.
        if ((a | b | c | d) >= kBlank) break;
        const std::uint32_t quantum = a << 18U | b << 12U | c << 6U | d;
        out[size] = static_cast<char>(quantum >> 16U & 0xffU);
        out[size + 1] = static_cast<char>(quantum >> 8U & 0xffU);
        out[size + 2] = static_cast<char>(quantum & 0xffU);
        size += 3;
      }
      if (at == text.size()) break;
    }
    const std::uint32_t value = sextet(at++);
    if (value < kBlank && padding == 0) {
      bits = bits << 6U | value;
      if (++held == 4) {
        out[size] = static_cast<char>(bits >> 16U & 0xffU);
        out[size + 1] = static_cast<char>(bits >> 8U & 0xffU);
        out[size + 2] = static_cast<char>(bits & 0xffU);
        size += 3;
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

// One block of a PEM file: its text from "-----BEGIN CERTIFICATE" up to and
// with "-----END ", and the base64 within.
struct Block {
  std::string_view text;
  std::string_view base64;
};

// The blocks GnuTLS finds in one PEM file, in its order: none when no block
// begins "-----BEGIN CERTIFICATE" (it then adds nothing), and nothing at
// all when one is cut short. Blocks are found as GnuTLS finds them: each
// from the next such text on, whatever its label goes on to say, its
// base64 after the next five dashes, up to "-----END ". The older label
// "X509 CERTIFICATE", which GnuTLS looks for in its own way, is not
// followed here. Two blocks of the same text hold the same certificate.
std::optional<std::vector<Block>> Blocks(std::string_view text) {
  std::vector<Block> found;
  if (text.find(kBeginOther) != std::string_view::npos) return std::nullopt;
  for (auto at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    const std::string_view block = text.substr(at);
    if (block.size() < 4 + kEnd.size()) return std::nullopt;
    const auto open = block.find(kDashes, 1);
    if (open == std::string_view::npos) return std::nullopt;
    const auto body = open + kDashes.size();
    const auto close = block.find(kEnd, body);
    if (close == std::string_view::npos || close - body < 4) return std::nullopt;
    found.push_back({block.substr(0, close + kEnd.size()), block.substr(body, close - body)});
  }
  return found;
}

// A block's text, keyed by its end (the signature's base64, as good as
// random): the whole text is compared only when that matches.
struct BlockTextHash {
  std::size_t operator()(std::string_view text) const noexcept {
    constexpr std::size_t kTail = 96;
    return std::hash<std::string_view>()(text.substr(text.size() > kTail ? text.size() - kTail : 0));
  }
};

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

// A name's attributes, RDN by RDN: each one's type (the OID's bytes) and
// value; nothing unless every RDN holds at least one.
std::optional<std::vector<std::vector<std::pair<std::string_view, Tlv>>>> Attributes(std::string_view dn) {
  Tlv name;
  if (!Take(dn, name) || name.tag != 0x30 || !dn.empty()) return std::nullopt;
  std::vector<std::vector<std::pair<std::string_view, Tlv>>> rdns;
  for (std::string_view in = name.content; !in.empty();) {
    Tlv set;
    if (!Take(in, set) || set.tag != 0x31 || set.content.empty()) return std::nullopt;
    auto& rdn = rdns.emplace_back();
    for (std::string_view each = set.content; !each.empty();) {
      Tlv ava;
      Tlv type;
      Tlv value;
      if (!Take(each, ava) || ava.tag != 0x30) return std::nullopt;
      std::string_view parts = ava.content;
      if (!Take(parts, type) || type.tag != 0x06 || !Take(parts, value) || !parts.empty())
        return std::nullopt;
      rdn.emplace_back(type.content, value);
    }
  }
  return rdns;
}

// Whether GnuTLS's texts of two names surely differ, without asking it.
// GnuTLS 3.7 (dn.c) prints each attribute as its type's name, '=' and its
// value, where ',' and '+' in a value are escaped: '+' between the
// attributes of one RDN, ',' between RDNs. So names of other shapes print
// apart, and so do two whose attribute at one place has one type and, both
// PrintableString or both UTF8String, other characters: GnuTLS prints such
// a value as its bytes escaped, or in hex of all its bytes (which begins
// with '#', where an escaped value never does), alike for both.
bool PrintApart(std::string_view x, std::string_view y) {
  const auto a = Attributes(x);
  const auto b = Attributes(y);
  if (!a || !b) return false;
  if (a->size() != b->size()) return true;
  for (std::size_t i = 0; i < a->size(); ++i) {
    if ((*a)[i].size() != (*b)[i].size()) return true;
  }
  constexpr unsigned char kPrintable = 0x13;
  constexpr unsigned char kUtf8 = 0x0c;
  for (std::size_t i = 0; i < a->size(); ++i) {
    for (std::size_t j = 0; j < (*a)[i].size(); ++j) {
      const auto& [type_a, value_a] = (*a)[i][j];
      const auto& [type_b, value_b] = (*b)[i][j];
      if (type_a == type_b && value_a.tag == value_b.tag &&
          (value_a.tag == kPrintable || value_a.tag == kUtf8) && value_a.content != value_b.content) {
        return true;
      }
    }
  }
  return false;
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
        if (PrintApart(x, y)) continue;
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
using RdnGet2 = int (*)(const InDatum*, OutDatum*, unsigned int);
using CheckVersion = const char* (*)(const char*);
using FreeFunction = void (*)(void*);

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
      : rdn_(Symbol<RdnGet2>(library, "gnutls_x509_rdn_get2")),
        free_(library == nullptr ? nullptr : static_cast<FreeFunction*>(::dlsym(library, "gnutls_free"))) {
    const auto version = Symbol<CheckVersion>(library, "gnutls_check_version");
    const char* const number = version != nullptr ? version(nullptr) : nullptr;
    usable_ = number != nullptr && std::string_view(number).rfind("3.7.", 0) == 0 && rdn_ != nullptr &&
              free_ != nullptr && *free_ != nullptr;
  }
  [[nodiscard]] bool usable() const noexcept { return usable_; }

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
  std::optional<FileId> unused;
  if (ReadAsGnuTls(AT_FDCWD, (dir + "/" + std::string(kBundleName)).c_str(), bytes, unused) !=
      Entry::Kind::kFile) {
    return store;
  }
  store.bundle = std::move(bytes);
  const std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (listing == nullptr) return store;
  // Debian reaches each CA's file twice, by its name and by its hash: each
  // file is read once, by name first, and a hash whose link leads to a file
  // read already, unchanged, is that entry again. What is read first is no
  // matter; where it comes, the listing says.
  std::vector<std::size_t> by_name;
  std::vector<std::size_t> by_hash;
  for (;;) {
    errno = 0;
    const dirent* const d = ::readdir(listing.get());
    if (d == nullptr) {
      if (errno != 0) return store;
      break;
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
      (HashName(entry.name) ? by_hash : by_name).push_back(store.entries.size());
    }
    store.entries.push_back(std::move(entry));
  }
  store.listed = true;
  const int at = ::dirfd(listing.get());
  // What fstat said of each regular file read whole, by entry.
  std::vector<std::optional<FileId>> ids(store.entries.size());
  // The same file as GnuTLS's dir + "/" + name, at fewer lookups.
  const auto read_entry = [&](std::size_t i) {
    Entry& entry = store.entries[i];
    entry.kind = ReadAsGnuTls(at, entry.name.c_str(), entry.bytes, ids[i]);
  };
  Spread(by_name, read_entry);
  // A hash's link names its entry ("89abcdef.0" -> "Name.pem"): GnuTLS's
  // open follows it to that entry, and on as that entry's own open did.
  // Not in a sticky directory anyone may write to, where the kernel may
  // refuse to follow another user's link.
  struct stat here {};
  const bool follow =
      ::fstat(at, &here) == 0 && !((here.st_mode & S_ISVTX) != 0 && (here.st_mode & S_IWOTH) != 0);
  std::unordered_map<std::string_view, std::size_t> named;
  if (follow) {
    named.reserve(by_name.size());
    for (const std::size_t i : by_name) {
      if (store.entries[i].kind == Entry::Kind::kFile) named.emplace(store.entries[i].name, i);
    }
  }
  const auto reach = [&](std::size_t i) {
    Entry& entry = store.entries[i];
    if (follow) {
      std::array<char, kGnutlsPathMax> target{};
      const ssize_t n = ::readlinkat(at, entry.name.c_str(), target.data(), target.size());
      if (n > 0 && static_cast<std::size_t>(n) < target.size()) {
        const auto to = named.find(std::string_view(target.data(), static_cast<std::size_t>(n)));
        if (to != named.end()) {
          entry.kind = Entry::Kind::kAgain;
          entry.same_as = to->second;
          return;
        }
      }
    }
    struct stat st {};
    // Where the stat finds the file, GnuTLS's open does: every directory on
    // the way may be searched, and the file was opened and read here.
    if (::fstatat(at, entry.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      const FileId id = IdOf(st);
      const auto same = std::find_if(by_name.begin(), by_name.end(),
                                     [&](std::size_t j) { return ids[j] && *ids[j] == id; });
      if (same != by_name.end()) {
        entry.kind = Entry::Kind::kAgain;
        entry.same_as = *same;
        return;
      }
    }
    read_entry(i);
  };
  Spread(by_hash, reach);
  return store;
}

bool BundleStandsIn(const Store& store, const TlsLibrary& tls) {
  if (!store.bundle || !store.listed) return false;
  const auto blocks = Blocks(*store.bundle);
  if (!blocks) return false;
  // Each certificate once, at its first place; each block's text, known.
  std::vector<std::string> order;
  std::unordered_map<std::string_view, std::size_t> by_der;
  std::unordered_map<std::string_view, std::size_t, BlockTextHash> by_text;
  std::vector<std::size_t> of_block;
  of_block.reserve(blocks->size());
  by_der.reserve(blocks->size());
  by_text.reserve(blocks->size());
  order.reserve(blocks->size());
  for (const Block& block : *blocks) {
    auto der = Base64(block.base64);
    if (!der) return false;
    order.push_back(std::move(*der));
    of_block.push_back(by_der.emplace(order.back(), order.size() - 1).first->second);
    if (of_block.back() != order.size() - 1) order.pop_back();
  }
  // `order` never outgrows what it reserved: the views into it stay.
  for (std::size_t i = 0; i < blocks->size(); ++i) by_text.emplace((*blocks)[i].text, of_block[i]);

  // Where each certificate comes when the directory is read.
  constexpr auto kUnread = static_cast<std::size_t>(-1);
  std::vector<std::size_t> from_dir(order.size(), kUnread);
  std::size_t placed = 0;
  const auto place = [&](std::size_t cert) {
    if (from_dir[cert] == kUnread) from_dir[cert] = placed++;
  };
  // The bundle's certificates in one file, each by its place in `order`;
  // false when one is not there, or a block is bad.
  std::vector<std::optional<std::vector<std::size_t>>> of_file(store.entries.size());
  const auto certificates = [&](std::size_t i) -> bool {
    if (of_file[i]) return true;
    const auto found = Blocks(store.entries[i].bytes);
    if (!found) return false;
    std::vector<std::size_t> certs;
    certs.reserve(found->size());
    for (const Block& block : *found) {
      // Debian writes each CA's file into the bundle as it is: the same
      // text needs no decoding.
      if (const auto same = by_text.find(block.text); same != by_text.end()) {
        certs.push_back(same->second);
        continue;
      }
      const auto der = Base64(block.base64);
      if (!der) return false;
      const auto known = by_der.find(*der);
      if (known == by_der.end()) return false;
      certs.push_back(known->second);
    }
    of_file[i] = std::move(certs);
    return true;
  };
  for (std::size_t i = 0; i < store.entries.size(); ++i) {
    const Entry& entry = store.entries[i];
    std::size_t file = i;
    switch (entry.kind) {
      case Entry::Kind::kNothing:
        continue;
      case Entry::Kind::kDoubt:
        return false;
      case Entry::Kind::kBundle:
        for (std::size_t cert = 0; cert < order.size(); ++cert) place(cert);
        continue;
      case Entry::Kind::kAgain:
        file = entry.same_as;
        if (file >= store.entries.size() || store.entries[file].kind != Entry::Kind::kFile) return false;
        break;
      case Entry::Kind::kFile:
        break;
    }
    if (!certificates(file)) return false;
    for (const std::size_t cert : *of_file[file]) place(cert);
  }
  // The bundle's certificates are all read from the directory too.
  if (placed != order.size()) return false;
  std::vector<Trusted> trusted;
  trusted.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto as_issuer = Parse(order[i]);
    if (!as_issuer) return false;
    trusted.push_back({std::move(*as_issuer), i, from_dir[i]});
  }
  return SamePicks(trusted, tls);
}

const TlsLibrary* GnuTls() noexcept {
  static const GnuTlsLibrary loaded(::dlopen("libgnutls.so.30", RTLD_LAZY | RTLD_NOLOAD));
  return loaded.usable() ? &loaded : nullptr;
}

namespace {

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
    const curl_version_info_data* const info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->version_num < 0x075400 || info->version_num >= 0x080000 ||
        info->ssl_version == nullptr || std::string_view(info->ssl_version).rfind("GnuTLS/", 0) != 0) {
      return nullptr;
    }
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
