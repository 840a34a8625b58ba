// What the test world's programs report, and the readers that turn it back
// into data: orvex-testhost's record of what its server received and its
// timeline of each connection, orvex-probe's report of each get, and what
// the benchmarks record. All are JSON lines, one flat object a line whose
// fields are strings or numbers. A string carries bytes, each byte one
// character (U+0000 to U+00FF), so any bytes survive the trip; in Python,
// json.loads(line)["received"].encode("latin-1") gives them back. Needs
// nothing but the standard library, so that every program can write it.

#ifndef ORVEX_TEST_REPORTS_HPP
#define ORVEX_TEST_REPORTS_HPP

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvex_test {

// One object, its fields in the order added.
class JsonLine {
 public:
  JsonLine& add(std::string_view key, std::string_view bytes);
  template <class Integer, std::enable_if_t<std::is_integral_v<Integer>, int> = 0>
  JsonLine& add(std::string_view key, Integer number) {
    return integer(key, static_cast<long long>(number));
  }
  // Twelve significant digits; null when it is not finite.
  JsonLine& add(std::string_view key, double number);
  // The object and its LF.
  std::string str() const { return "{" + fields_ + "}\n"; }

 private:
  JsonLine& integer(std::string_view key, long long number);
  JsonLine& field(std::string_view key, const std::string& value);
  std::string fields_;
};

// The fields of each line of `text`, numbers as they are written, null as
// nothing; blank lines are skipped. Throws std::runtime_error naming a line that is not such an
// object.
using JsonFields = std::map<std::string, std::string>;
std::vector<JsonFields> ReadJsonLines(const std::string& text);

// One get, as orvex-probe reports it.
struct ProbeReport {
  long result = -1;   // libcurl's code
  long status = 0;    // the HTTP status, 0 for none
  std::string body;   // the bytes get returned
  std::string error;  // lasterror(): empty after a success
};
std::string ProbeLine(const ProbeReport& report);
std::vector<ProbeReport> ReadProbeReports(const std::string& out);

// Where orvex-testhost tells the program it runs that the world's files are
// (the directory in kWorldVariable), and that directory: empty when the
// program does not run under it.
constexpr const char* kWorldVariable = "ORVEX_TESTHOST_WORLD";
std::string WorldDir();

// When orvex-testhost's server saw each connection (its --timeline file), in
// ms since the program started, -1 for never.
struct TimelineEntry {
  double accepted = -1;
  double secured = -1;  // its TLS handshake done
  double requested = -1;
  double answering = -1;
  double ended = -1;
  bool resumed = false;  // the handshake resumed an earlier session
};
std::string TimelineLines(const std::vector<TimelineEntry>& entries);
std::vector<TimelineEntry> ReadTimeline(const std::string& text);

// What orvex-testhost's --record file holds.
struct HostRecord {
  // The bytes each connection to its own server sent, in accept order.
  std::vector<std::string> connections;
  // nginx's access log, a line each without its LF (with the nginx behaviour).
  std::vector<std::string> nginx_log;
};
std::string RecordLines(const HostRecord& record);
HostRecord ReadHostRecord(const std::string& text);

}  // namespace orvex_test

#endif  // ORVEX_TEST_REPORTS_HPP
