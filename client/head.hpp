// The reader of response heads: header lines as libcurl hands them over, in
// order, to the final response's fields. Pure: what libcurl knows (whether a
// head was the final response's) is asked of the caller. Private to the
// client; not installed.
//
// A head begins with the first line handed over for a response, its status
// line whatever its text, and ends at a line that starts with CR or LF,
// where libcurl ends it. Whether a head was the final one is libcurl's word
// (its response code as it read that head's status line: 1xx for an interim
// head, still 0 for a proxy's answer to CONNECT); an interim head's fields
// are dropped when the next head begins, and what follows the final head
// (trailers) is no field of it. Names are kept as sent; values lose the
// blanks around them; an obsolete folded line joins the value before it with
// one space; a bare CR is read as the SP it stands for (RFC 9112), where
// libcurl's own curl_easy_nextheader would end the value.

#ifndef ORVEX_CLIENT_HEAD_HPP
#define ORVEX_CLIENT_HEAD_HPP

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::detail {

using Fields = std::vector<std::pair<std::string, std::string>>;

class HeadReader {
 public:
  explicit HeadReader(Fields& fields) noexcept : fields_(&fields) {}

  // Whether `line` ends the head it is part of; only then does line() ask
  // whether the head was final.
  static bool Ends(std::string_view line) noexcept {
    return !line.empty() && (line.front() == '\r' || line.front() == '\n');
  }

  // Takes one line, line end included. `final` says, for a line that Ends a
  // head, whether that head was the final response's (ignored otherwise).
  // Throws std::bad_alloc when a field cannot be stored.
  void line(std::string_view text, bool final);

  // After the transfer: a head that the connection's end cut short counts
  // when libcurl took the response as complete and its head as final.
  void finish(bool accepted_as_final) noexcept {
    if (open_ && accepted_as_final) whole_ = true;
  }

  // A final response's head arrived and ended.
  [[nodiscard]] bool whole() const noexcept { return whole_; }

 private:
  Fields* fields_;
  bool open_ = false;
  bool whole_ = false;
};

}  // namespace orvex::detail

#endif  // ORVEX_CLIENT_HEAD_HPP
