// What the suites share: the bound every get in them is given, the answers
// their servers are scripted with, the bodies they send and string helpers.

#ifndef ORVEX_TEST_FIXTURES_HPP
#define ORVEX_TEST_FIXTURES_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testworld/server.hpp"

namespace orvex_test {

// Every transfer in the tests is bounded, even where the case is about
// something else: far above what a get takes here, so only a hang meets it.
constexpr std::int64_t kSafetyMs = 10000;
// The same for gets under valgrind, which runs them many times slower.
constexpr std::int64_t kValgrindSafetyMs = 2 * kSafetyMs;

// `status`, the head's `headers` (each line with its CRLF) and `body`, then
// the connection closes.
inline Reply Answer(std::string body, int status = 200, std::string headers = "") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// `bytes` as they are, instead of a built response.
inline Reply Raw(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}

// An answer that keeps the connection open for more requests.
inline Reply KeptOpen(std::string body, int status = 200, std::string headers = "") {
  Reply r = Answer(std::move(body), status, std::move(headers));
  r.keepalive = true;
  return r;
}

// Connections kept open, whose requests are answered with `bodies` in turn.
inline Reply Serving(const std::vector<std::string>& bodies) {
  Reply first = KeptOpen(bodies.front());
  for (std::size_t i = 1; i < bodies.size(); ++i) first.next.push_back(KeptOpen(bodies[i]));
  return first;
}

// Every byte value in turn, NUL included, `repeat` times over.
inline std::string AllBytes(std::size_t repeat) {
  std::string bytes;
  bytes.reserve(256 * repeat);
  for (std::size_t i = 0; i < repeat; ++i) {
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

// `size` bytes of every value, NUL included, that differ with `seed`; no
// two 4 KiB pieces within 1 MiB are alike, so a piece lost, doubled or moved
// shows.
inline std::string Binary(std::size_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 4096 + seed);
  return bytes;
}

inline std::string Repeat(const std::string& s, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += s;
  return all;
}

// The requests in one connection's record, each up to its blank line, and
// whatever came after the last of them.
inline std::vector<std::string> Requests(const std::string& record) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (auto end = record.find("\r\n\r\n"); end != std::string::npos; end = record.find("\r\n\r\n", from)) {
    out.push_back(record.substr(from, end + 4 - from));
    from = end + 4;
  }
  if (from < record.size()) out.push_back(record.substr(from));
  return out;
}

}  // namespace orvex_test

#endif  // ORVEX_TEST_FIXTURES_HPP
