// PEM as GnuTLS 3.7 reads it, for the CA check (trust.hpp): the blocks of
// a file and the base64 within, decoded only as GnuTLS would decode it.
// Private to the client; not installed.

#ifndef ORVEX_CLIENT_TRUST_PEM_HPP
#define ORVEX_CLIENT_TRUST_PEM_HPP

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::trust {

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
std::optional<std::vector<Block>> Blocks(std::string_view text);

// Plain base64 with its padding, between blanks GnuTLS drops; anything
// GnuTLS (nettle) might read otherwise (other characters, data after the
// padding, a short or uneven end, bits left over) gives nothing.
std::optional<std::string> Base64(std::string_view text);

// A block's text, keyed by its end (the signature's base64, as good as
// random): the whole text is compared only when that matches.
struct BlockTextHash {
  std::size_t operator()(std::string_view text) const noexcept {
    constexpr std::size_t kTail = 96;
    return std::hash<std::string_view>()(text.substr(text.size() > kTail ? text.size() - kTail : 0));
  }
};

}  // namespace orvex::trust

#endif  // ORVEX_CLIENT_TRUST_PEM_HPP
