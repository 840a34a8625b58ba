// Whether the bundle in libcurl's CA directory may be read instead of the
// directory: only where both give GnuTLS the same trust. Private to the
// client; not installed.
//
// Debian's GnuTLS libcurl names no CA file, only /etc/ssl/certs, and GnuTLS
// (3.7, lib/x509/verify-high2.c) then reads every entry readdir gives there
// as a regular file, link or unknown, hidden ones included, each as a PEM
// file of its own: one that fails to open, or holds a block GnuTLS cannot
// import, adds nothing, and the rest still count. A CA file is all or
// nothing instead: one bad block and libcurl fails every get with
// CURLE_SSL_CACERT_BADFILE. So the bundle stands in only when
// - the directory could be listed and every entry GnuTLS reads could be
//   read here (a link to nothing, or to a directory, adds nothing);
// - the bundle is a regular file and every block of it decodes here
//   exactly as GnuTLS decodes it;
// - the certificates of all the entries, by their DER bytes, are the
//   bundle's certificates, no more and no fewer (the bundle is an entry too);
// - GnuTLS would pick the same issuer either way: where it holds several
//   certificates for one name, their order counts, unless they differ only
//   in what does not (see trust.cpp);
// and anything in doubt keeps libcurl's defaults. Whether GnuTLS imports
// every certificate of the bundle is left to libcurl's own load of it: where
// GnuTLS refuses one, that load fails the get with CURLE_SSL_CACERT_BADFILE
// before any byte of TLS, and the get is made once more with the defaults
// (Refused).
//
// The verdict follows the store: Bundle() looks at the directory and the
// bundle (a stat of each), at most every 10 ms (a look stands for the gets
// within 10 ms after it, so a change is seen by every get that begins 10 ms
// or more after it), and judges again when either changed (device, inode,
// mode, size, modification or change time). That sees every entry
// added, removed or renamed, and the bundle rewritten or replaced, as
// update-ca-certificates and an administrator's cp, ln or rm do. It cannot
// see a file other than the bundle changed in place, whether an entry of
// the directory or a file a link there leads to (a CA appended to one,
// say), while the directory and the bundle stay as they were: until either
// changes, the last verdict stands. A change within one tick of the file
// system's clock of the look that judged may share its timestamps, so a
// verdict is kept only once the directory's and the bundle's times are more
// than a tick old (20 ms where they carry fractions of a second, 2 s where
// they do not); until then every get judges again.
#ifndef ORVEX_TRUST_HPP
#define ORVEX_TRUST_HPP

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::trust {

// What GnuTLS would read from one directory entry, as this process found it.
struct Entry {
  enum class Kind {
    kFile,     // a regular file, read whole into `bytes`
    kBundle,   // the bundle itself, read once into Store::bundle
    kAgain,    // the regular file entry `same_as` read, reached once more
    kNothing,  // GnuTLS reads nothing from it: a link to nothing, a directory
    kDoubt,    // anything else: unreadable, a pipe or device, a path GnuTLS would cut short
  };
  std::string name;
  Kind kind = Kind::kDoubt;
  std::string bytes;
  std::size_t same_as = 0;
};

// A CA directory as read once: plain data for the decision.
struct Store {
  std::optional<std::string> bundle;  // a regular file, read whole
  bool listed = false;                // every entry was listed
  std::vector<Entry> entries;         // those GnuTLS reads, in readdir's order
};

// GnuTLS's own answers about certificates, which no parser of ours could
// promise to match.
class TlsLibrary {
 public:
  TlsLibrary() = default;
  TlsLibrary(const TlsLibrary&) = delete;
  TlsLibrary& operator=(const TlsLibrary&) = delete;
  TlsLibrary(TlsLibrary&&) = delete;
  TlsLibrary& operator=(TlsLibrary&&) = delete;
  virtual ~TlsLibrary() = default;
  // The text it compares a distinguished name by when the bytes differ, or
  // nothing when it has none for it.
  [[nodiscard]] virtual std::optional<std::string> name(std::string_view dn) const = 0;
};

// The bundle's name in the directory, as update-ca-certificates writes it.
inline constexpr std::string_view kBundleName = "ca-certificates.crt";

// Reads `dir` the way GnuTLS would. Throws std::bad_alloc.
Store Read(const std::string& dir);

// The decision, from what was read. Throws std::bad_alloc.
bool BundleStandsIn(const Store& store, const TlsLibrary& tls);

// The GnuTLS this process runs, where it is the series these rules were
// checked against (3.7); null otherwise. With the other functions of the
// TLS library the client finds itself (tls_library.cpp).
const TlsLibrary* GnuTls() noexcept;

// The file to name as CURLOPT_CAINFO, with CURLOPT_CAPATH cleared, instead
// of libcurl's defaults as `easy` has them; null to keep them. The path
// stays valid for the process. Judged again where the store has changed
// (see above); any number of threads may call it at once, and one judges
// while the others wait for its verdict.
const char* Bundle(CURL* easy) noexcept;

// What Bundle() gives for the CA directory `dir`, past its checks of
// libcurl: the verdict on it, judged again where it has changed.
const char* BundleFor(const char* dir) noexcept;

// A get given Bundle()'s file ended with CURLE_SSL_CACERT_BADFILE: GnuTLS
// refused a certificate of it, and nothing was sent. Bundle() keeps the
// defaults from now on, until the store is seen to change; the get is to be
// made once more, with them.
void Refused() noexcept;

}  // namespace orvex::trust

#endif  // ORVEX_TRUST_HPP
