/*
 * Turns reports into lines of flat JSON and reads them back. Writing goes through JsonLine, which
 * quotes strings with Quoted and appends each field to one growing text. Reading goes through
 * ReadJsonLines, which splits the text at LF and gives each line that is not blank to a
 * LineReader; the typed readers then pick fields out of the resulting maps by name and convert
 * them. Writer and reader of a report must agree on the field names and on the order of the
 * connection numbers, which the readers check.
 */
#include "reports.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace orvex_test {
namespace {

std::string Quoted(std::string_view bytes) {
  std::string q = "\"";
  for (const char c : bytes) {
    // Plain char may be signed, and a byte such as 0xe9 would then be negative and print as more
    // than four hex digits.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          // Backslash, u, four hex digits and the ending NUL make seven.
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          q += escape;
        } else {
          q += c;
        }
    }
  }
  return q + "\"";
}

// Reads one line's object; only what JsonLine writes is taken.
class LineReader {
 public:
  explicit LineReader(const std::string& line) : line_(line) {}

  JsonFields object() {
    JsonFields fields;
    expect('{');
    if (peek() == '}') {
      ++at_;
    } else {
      for (;;) {
        std::string key = string();
        expect(':');
        // peek() has to run before number(), which does not skip spaces itself. A repeated key
        // keeps its last value.
        fields[std::move(key)] = peek() == '"' ? string() : number();
        if (peek() == '}') {
          ++at_;
          break;
        }
        // After a comma the loop calls string() again, so a trailing comma, as in {"a": 1,}, is
        // refused.
        expect(',');
      }
    }
    if (peek() != '\0') fail("text after the object");
    return fields;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error("not a JSON line (" + why + " at byte " + std::to_string(at_) + "): " + line_);
  }
  // The next character that is not a space, or '\0' at the end.
  char peek() {
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t' || line_[at_] == '\r')) ++at_;
    return at_ < line_.size() ? line_[at_] : '\0';
  }
  void expect(char c) {
    if (peek() != c) fail(std::string("no '") + c + "'");
    ++at_;
  }
  // An integer, a number with a fraction or an exponent, or null (nothing).
  std::string number() {
    // at_ is at most line_.size() here, so compare() can't throw; near the end of the line it just
    // compares fewer characters.
    if (line_.compare(at_, 4, "null") == 0) {
      at_ += 4;
      return "";
    }
    const std::size_t from = at_;
    skip("-");
    if (!digits()) fail("no string or number");
    if (skip(".") && !digits()) fail("no digits after a point");
    if (skip("eE")) {
      skip("+-");
      if (!digits()) fail("no digits in an exponent");
    }
    // The text is returned as written, so 1.5e-3 stays "1.5e-3" and the caller picks the type to
    // convert it to.
    return line_.substr(from, at_ - from);
  }
  // Whether one of `chars` came, taken.
  bool skip(const char* chars) {
    if (at_ >= line_.size() || std::string_view(chars).find(line_[at_]) == std::string_view::npos)
      return false;
    ++at_;
    return true;
  }
  bool digits() {
    const std::size_t from = at_;
    while (at_ < line_.size() && line_[at_] >= '0' && line_[at_] <= '9') ++at_;
    return at_ > from;
  }
  std::string string() {
    // expect() skips spaces before the opening quote; from there on at_ is used directly, so that
    // spaces inside the string are kept.
    expect('"');
    std::string bytes;
    for (;;) {
      if (at_ >= line_.size()) fail("an unended string");
      const char c = line_[at_++];
      if (c == '"') return bytes;
      if (c != '\\') {
        bytes += c;
        continue;
      }
      if (at_ >= line_.size()) fail("an unended escape");
      const char e = line_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          bytes += e;
          break;
        case 'b':
          bytes += '\b';
          break;
        case 'f':
          bytes += '\f';
          break;
        case 'n':
          bytes += '\n';
          break;
        case 'r':
          bytes += '\r';
          break;
        case 't':
          bytes += '\t';
          break;
        case 'u': {
          const std::string hex = line_.substr(at_, 4);
          std::size_t used = 0;
          // Out of range on purpose: when std::stoul throws, value stays 0x100 and the check below
          // refuses the escape.
          unsigned long value = 0x100;
          try {
            value = std::stoul(hex, &used, 16);
          } catch (const std::exception&) {
          }
          // The three tests catch a line that ends too early, digits that stop short (41zz uses
          // only two) and a code above one byte, such as 0100.
          if (hex.size() != 4 || used != 4 || value > 0xff) fail("a \\u escape that is no byte");
          bytes += static_cast<char>(value);
          at_ += 4;
          break;
        }
        default:
          fail("an unknown escape");
      }
    }
  }

  // Only a reference, so the line must outlive the reader.
  const std::string& line_;
  std::size_t at_ = 0;
};

// The reference returned points into `fields` and is valid only as long as that map.
const std::string& Field(const JsonFields& fields, const std::string& name) {
  const auto found = fields.find(name);
  if (found == fields.end()) throw std::runtime_error("a report without \"" + name + "\"");
  return found->second;
}

}  // namespace

JsonLine& JsonLine::add(std::string_view key, std::string_view bytes) {
  return field(key, Quoted(bytes));
}

JsonLine& JsonLine::add(std::string_view key, double number) {
  // JSON has no NaN or infinity. LineReader::number() reads the null back as an empty string.
  if (!std::isfinite(number)) return field(key, "null");
  // The longest output, such as -1.23456789012e-308, has 19 characters.
  char text[32];
  std::snprintf(text, sizeof text, "%.12g", number);
  return field(key, text);
}

JsonLine& JsonLine::integer(std::string_view key, long long number) {
  return field(key, std::to_string(number));
}

// `value` goes in unchanged, so it must already be JSON text: quoted, a number or null. Adding a =
// 1 and then b = "x" leaves "a": 1, "b": "x" in fields_; str() adds the braces.
JsonLine& JsonLine::field(std::string_view key, const std::string& value) {
  if (!fields_.empty()) fields_ += ", ";
  fields_ += Quoted(key) + ": " + value;
  return *this;
}

std::vector<JsonFields> ReadJsonLines(const std::string& text) {
  std::vector<JsonFields> objects;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    // A last line without its LF is still read; `from` then ends up past the text and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(from, end - from);
    if (line.find_first_not_of(" \t\r") != std::string::npos) objects.push_back(LineReader(line).object());
    from = end + 1;
  }
  return objects;
}

std::string WorldDir() {
  const char* const dir = std::getenv(kWorldVariable);
  return dir != nullptr ? dir : "";
}

std::string ProbeLine(const ProbeReport& report) {
  return JsonLine()
      .add("result", report.result)
      .add("status", report.status)
      .add("body", report.body)
      .add("error", report.error)
      .str();
}

std::vector<ProbeReport> ReadProbeReports(const std::string& out) {
  std::vector<ProbeReport> reports;
  for (const auto& fields : ReadJsonLines(out)) {
    ProbeReport r;
    // std::stol throws std::invalid_argument when the field holds no number, which includes the
    // empty string a null becomes.
    r.result = std::stol(Field(fields, "result"));
    r.status = std::stol(Field(fields, "status"));
    r.body = Field(fields, "body");
    r.error = Field(fields, "error");
    reports.push_back(std::move(r));
  }
  return reports;
}

std::string TimelineLines(const std::vector<TimelineEntry>& entries) {
  std::string lines;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TimelineEntry& e = entries[i];
    lines += JsonLine()
                 .add("connection", i)
                 .add("accepted", e.accepted)
                 .add("secured", e.secured)
                 .add("requested", e.requested)
                 .add("answering", e.answering)
                 .add("ended", e.ended)
                 .add("resumed", e.resumed ? 1 : 0)
                 .str();
  }
  return lines;
}

std::vector<TimelineEntry> ReadTimeline(const std::string& text) {
  std::vector<TimelineEntry> entries;
  for (const auto& fields : ReadJsonLines(text)) {
    // Numbers must run 0, 1, 2 without a gap or repeat, since the position in the vector is all
    // that identifies a connection afterwards.
    if (std::stoul(Field(fields, "connection")) != entries.size())
      throw std::runtime_error("a timeline of connections out of their order");
    const auto ms = [&](const char* name) { return std::stod(Field(fields, name)); };
    // Filled by position: the order must match the members of TimelineEntry.
    entries.push_back({ms("accepted"), ms("secured"), ms("requested"), ms("answering"), ms("ended"),
                       Field(fields, "resumed") == "1"});
  }
  return entries;
}

std::string RecordLines(const HostRecord& record) {
  std::string lines;
  for (std::size_t i = 0; i < record.connections.size(); ++i) {
    lines +=
        JsonLine().add("connection", static_cast<long long>(i)).add("received", record.connections[i]).str();
  }
  for (const auto& line : record.nginx_log) lines += JsonLine().add("nginx", line).str();
  return lines;
}

HostRecord ReadHostRecord(const std::string& text) {
  HostRecord record;
  for (const auto& fields : ReadJsonLines(text)) {
    // The field name tells the two kinds of line apart. Log lines don't count towards the
    // connection numbers checked below.
    if (fields.count("nginx") != 0) {
      record.nginx_log.push_back(fields.at("nginx"));
      continue;
    }
    if (std::stoul(Field(fields, "connection")) != record.connections.size())
      throw std::runtime_error("a record of connections out of their order");
    record.connections.push_back(Field(fields, "received"));
  }
  return record;
}

}  // namespace orvex_test
