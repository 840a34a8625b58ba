// libFuzzer target: arbitrary bytes as the header lines libcurl hands over
// (split after each LF), the first byte saying which heads were final. The
// properties: no field name or value holds a CR or LF, no value begins or
// ends with a blank, and once a final head has ended nothing after it (the
// trailers) changes the fields. A violation prints the fields and aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "head.hpp"

namespace {

void Fail(const char* why, const orvex::detail::Fields& fields) {
  std::fprintf(stderr, "%s\n", why);
  for (const auto& [name, value] : fields) std::fprintf(stderr, "  [%s] [%s]\n", name.c_str(), value.c_str());
  std::abort();
}

bool Blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  unsigned finals = data[0];  // bit k: the k-th head that ends was final
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);  // NOLINT(*-reinterpret-cast)
  orvex::detail::Fields fields;
  orvex::detail::HeadReader reader(fields);
  orvex::detail::Fields at_end;
  bool ended = false;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::size_t length = lf == std::string_view::npos ? rest.size() : lf + 1;
    const std::string_view line = rest.substr(0, length);
    rest.remove_prefix(length);
    bool final = false;
    if (orvex::detail::HeadReader::Ends(line)) {
      final = (finals & 1U) != 0;
      finals >>= 1U;
    }
    reader.line(line, final);
    if (reader.whole() && !ended) {
      ended = true;
      at_end = fields;
    }
  }
  reader.finish((data[0] & 0x80U) != 0);
  for (const auto& [name, value] : fields) {
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      Fail("a CR or LF in a field", fields);
    }
    if (!value.empty() && (Blank(value.front()) || Blank(value.back()))) Fail("an untrimmed value", fields);
  }
  if (ended && fields != at_end) Fail("a line after the final head changed its fields", fields);
  return 0;
}
