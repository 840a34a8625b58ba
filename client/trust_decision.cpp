#include "trust.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <list>
#include <new>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "trust_pem.hpp"

namespace orvex::trust {
namespace {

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

}  // namespace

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

}  // namespace orvex::trust
