// How a benchmark program hands over figures of its own (a peak, a time):
// one JSON object a line, as the test world writes its reports
// (testworld/reports.hpp), appended to the file $ORVEX_BENCH_RECORD names,
// or printed when it is unset. bench/measure.py sets it for runs under
// hyperfine, whose output nobody reads.

#ifndef ORVEX_BENCH_RECORD_HPP
#define ORVEX_BENCH_RECORD_HPP

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string_view>

#include "testworld/reports.hpp"

namespace orvex_bench {

class Record {
 public:
  // A text, an integer or a double.
  template <class Value>
  Record& add(std::string_view name, const Value& value) {
    line_.add(name, value);
    return *this;
  }

  // False when the record could not be written.
  bool write() const {
    const char* path = std::getenv("ORVEX_BENCH_RECORD");
    if (path == nullptr || *path == '\0') return static_cast<bool>(std::cout << line_.str() << std::flush);
    std::ofstream file(path, std::ios::app);
    return static_cast<bool>(file << line_.str());
  }

 private:
  orvex_test::JsonLine line_;
};

}  // namespace orvex_bench

#endif  // ORVEX_BENCH_RECORD_HPP
