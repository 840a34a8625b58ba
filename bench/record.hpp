// How a benchmark program hands over figures of its own (a peak, a time):
// one JSON object a line, appended to the file $ORVEX_BENCH_RECORD names,
// or printed when it is unset. bench/measure.py sets it for runs under
// hyperfine, whose output nobody reads.

#ifndef ORVEX_BENCH_RECORD_HPP
#define ORVEX_BENCH_RECORD_HPP

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace orvex_bench {

class Record {
 public:
  // Names and text are the benchmarks' own words: nothing to escape.
  Record& add(const std::string& name, const std::string& text) { return field(name, '"' + text + '"'); }
  Record& add(const std::string& name, const char* text) { return add(name, std::string(text)); }
  Record& add(const std::string& name, double number) {
    std::ostringstream out;
    out.precision(12);
    out << number;
    return field(name, out.str());
  }

  // False when the record could not be written.
  bool write() const {
    const char* path = std::getenv("ORVEX_BENCH_RECORD");
    if (path == nullptr || *path == '\0') return static_cast<bool>(std::cout << json_ << "}\n" << std::flush);
    std::ofstream file(path, std::ios::app);
    return static_cast<bool>(file << json_ << "}\n");
  }

 private:
  Record& field(const std::string& name, const std::string& value) {
    json_ += (json_.empty() ? "{\"" : ", \"") + name + "\": " + value;
    return *this;
  }
  std::string json_;
};

}  // namespace orvex_bench

#endif  // ORVEX_BENCH_RECORD_HPP
