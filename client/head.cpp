#include "head.hpp"

#include <algorithm>
#include <cstddef>

namespace orvex::detail {
namespace {

// A bare CR counts as a blank: it is read as the SP it stands for. Blanks
// are few, at the ends: a look at each end, rather than a search of the set
// per character.
std::string_view TrimBlanks(std::string_view text) noexcept {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

void BareCrToSpace(std::string& text, std::size_t from = 0) noexcept {
  std::replace(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), '\r', ' ');
}

}  // namespace

void HeadReader::line(std::string_view text, bool final) {
  if (whole_) return;  // a trailer
  if (Ends(text)) {
    if (!open_) fields_->clear();
    open_ = false;
    whole_ = final;
    return;
  }
  if (!open_) {
    // The status line: the fields of any head before were not the response's.
    fields_->clear();
    // Room for a usual head's fields at once, rather than growing by one,
    // two, four and eight.
    constexpr std::size_t kUsual = 16;
    fields_->reserve(kUsual);
    open_ = true;
    return;
  }
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) return;
  // Most lines have no bare CR: one look spares the rewrites.
  const bool bare_cr = text.find('\r') != std::string_view::npos;
  if (text.front() == ' ' || text.front() == '\t') {
    const std::string_view more = TrimBlanks(text);
    if (!fields_->empty() && !more.empty()) {
      std::string& value = fields_->back().second;
      if (!value.empty()) value += ' ';
      const std::size_t from = value.size();
      value += more;
      if (bare_cr) BareCrToSpace(value, from);
    }
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    auto& field = fields_->emplace_back(text.substr(0, colon), TrimBlanks(text.substr(colon + 1)));
    if (bare_cr) {
      BareCrToSpace(field.first);
      BareCrToSpace(field.second);
    }
  }
}

}  // namespace orvex::detail
