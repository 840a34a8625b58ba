/*
 * Cuts PEM text into its certificate blocks and turns a block's base64 into bytes. BundleStandsIn
 * runs Blocks over the bundle and over each file it compares, then passes a block's body to Base64
 * unless its text is already known. Both give nothing at the first thing they can't accept, rather
 * than a partial result, and BundleStandsIn then answers false. The only shared state is a
 * constant table.
 */
#include "trust_pem.hpp"

#include <array>
#include <cstdint>

namespace orvex::trust {
namespace {

// As gnutls_x509_crt_list_import, then _gnutls_fbase64_decode for each block.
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

}  // namespace

// Needs room for three bytes per four characters, plus up to two from a padded tail; `out` is cut
// to `size` at the end. Text without any digits gives nothing, not an empty string.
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
      // The loop above may have used up the text, and the read below would then run past its end.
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
      // Either a bad byte or a digit after '='; blanks may still follow or separate the padding.
      return std::nullopt;
    }
  }
  // Leftover bits must be zero. "QQ==" holds 16 and 16, so `bits` is 1040: its low four bits are
  // clear and 1040 >> 4 is 65, 'A'. "QR==" leaves a 1 there and is refused.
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

// Text without a block gives an empty list, not a failure: such a file adds no certificate.
std::optional<std::vector<Block>> Blocks(std::string_view text) {
  std::vector<Block> found;
  if (text.find(kBeginOther) != std::string_view::npos) return std::nullopt;
  // Resumes one character on, not after the block's end, so a BEGIN inside an unfinished block
  // starts a block of its own.
  for (auto at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    const std::string_view block = text.substr(at);
    if (block.size() < 4 + kEnd.size()) return std::nullopt;
    // Starting at 1 passes over the five dashes that open the line, so this finds those that close
    // it.
    const auto open = block.find(kDashes, 1);
    if (open == std::string_view::npos) return std::nullopt;
    const auto body = open + kDashes.size();
    const auto close = block.find(kEnd, body);
    if (close == std::string_view::npos || close - body < 4) return std::nullopt;
    found.push_back({block.substr(0, close + kEnd.size()), block.substr(body, close - body)});
  }
  return found;
}

}  // namespace orvex::trust
