// libFuzzer target: arbitrary bytes as header names, values and user-agent
// texts, then one get against the loopback recording server. The property:
// the client accepts exactly the names that are RFC 9110 tokens and the
// values and user agents free of control characters but HTAB; the request
// that arrives is one request, no line in it holds a control character but
// HTAB, and every line is the request line, a line libcurl adds itself, or a
// line the client accepted, in the order accepted; no accepted line that
// libcurl must send is missing. A violation prints the request and aborts.

#include <fuzzer/FuzzedDataProvider.h>
#include <orvex/curl.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testworld/server.hpp"

namespace {

// RFC 9110: token = 1*tchar; tchar = ALPHA / DIGIT / "!" / "#" / "$" / "%" /
// "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" / "`" / "|" / "~".
bool IsName(const std::string& name) {
  static const std::string kTchar =
      "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  return !name.empty() && name.find_first_not_of(kTchar) == std::string::npos;
}

// Field text: no CTL (0x00-0x1F, 0x7F) but HTAB; obs-text (0x80 up) is fine.
bool IsText(const std::string& text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != 0x09) || b == 0x7f) return false;
  }
  return true;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

bool StartsWithNoCase(const std::string& text, const std::string& lower_prefix) {
  return Lower(text.substr(0, lower_prefix.size())) == lower_prefix;
}

// libcurl's rules for custom lines: a line is sent as it is when the text
// before its first colon is non-empty and something other than blanks
// follows that colon ("Name: " instead removes libcurl's own Name header).
// Of the blanks libcurl skips, only SP and HTAB can pass the client.
// A "Host:" line is never sent as it is: the first line naming Host (then
// ':' or ';') becomes libcurl's own Host line, as "Host:" and what follows.
bool MustBeSent(const std::string& line) {
  if (StartsWithNoCase(line, "host:")) return false;
  const auto colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  return line.find_first_not_of(" \t", colon + 1) != std::string::npos;
}

std::string HostLine(const std::vector<std::string>& accepted, std::uint16_t port) {
  for (const auto& line : accepted) {
    if (line.size() > 4 && StartsWithNoCase(line, "host") && (line[4] == ':' || line[4] == ';')) {
      return "Host:" + line.substr(5);
    }
  }
  return "Host: 127.0.0.1:" + std::to_string(port);
}

[[noreturn]] void Violation(const char* what, const std::string& request,
                            const std::vector<std::string>& accepted) {
  std::fprintf(stderr, "property violated: %s\nrequest received (%zu bytes):\n", what, request.size());
  std::fwrite(request.data(), 1, request.size(), stderr);
  std::fprintf(stderr, "\nlines the client accepted:\n");
  for (const auto& line : accepted) std::fprintf(stderr, "  [%s]\n", line.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orvex_test::Server server{orvex_test::Reply{}};
  static std::size_t gets = 0;
  FuzzedDataProvider in(data, size);

  orvex::Curl client;
  client.timeout(5000);
  std::vector<std::string> accepted;  // the lines the client should hold, in order
  std::string agent;
  const int calls = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < calls; ++i) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0: {
        const std::string name = in.ConsumeRandomLengthString(48);
        const std::string value = in.ConsumeRandomLengthString(96);
        client.header(name, value);
        if (IsName(name) && IsText(value)) accepted.push_back(name + ": " + value);
        break;
      }
      case 1: {
        std::map<std::string, std::string> headers;
        const int entries = in.ConsumeIntegralInRange(0, 3);
        for (int e = 0; e < entries; ++e) {
          std::string name = in.ConsumeRandomLengthString(32);
          headers[std::move(name)] = in.ConsumeRandomLengthString(64);
        }
        client.header(headers);
        for (const auto& [name, value] : headers) {
          if (IsName(name) && IsText(value)) accepted.push_back(name + ": " + value);
        }
        break;
      }
      case 2: {
        const std::string text = in.ConsumeRandomLengthString(96);
        client.useragent(text);
        if (IsText(text)) agent = text;
        break;
      }
      case 3:
        client.clearheader();
        accepted.clear();
        break;
      default:
        client.clearuseragent();
        agent.clear();
        break;
    }
  }

  client.get(server.url("/"));
  ++gets;
  if (!server.wait_ended(gets)) Violation("the connection did not end", "", accepted);
  if (server.accepted() != gets) Violation("more than one connection for one get", "", accepted);
  const std::string request = server.take(gets - 1);
  if (client.lastresult() != CURLE_OK) Violation(curl_easy_strerror(client.lastresult()), request, accepted);

  const auto end = request.find("\r\n\r\n");
  if (end == std::string::npos || end + 4 != request.size()) {
    Violation("not exactly one request head with nothing after it", request, accepted);
  }
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < end + 2;) {
    const auto eol = request.find("\r\n", from);
    lines.push_back(request.substr(from, eol - from));
    from = eol + 2;
  }
  if (lines.empty() || lines[0] != "GET / HTTP/1.1") Violation("wrong request line", request, accepted);

  std::map<std::string, std::string> builtin = {{"host", HostLine(accepted, server.port())},
                                                {"accept", "Accept: */*"}};
  if (!agent.empty()) builtin["user-agent"] = "User-Agent: " + agent;
  std::size_t next = 0;  // the first accepted line not yet matched
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!IsText(line)) Violation("a line holds a control character", request, accepted);
    // An accepted line, with only lines libcurl may skip before it.
    std::size_t j = next;
    while (j < accepted.size() && accepted[j] != line && !MustBeSent(accepted[j])) ++j;
    if (j < accepted.size() && accepted[j] == line) {
      next = j + 1;
      continue;
    }
    // Else one of libcurl's own lines, each at most once.
    const auto own = builtin.find(Lower(line.substr(0, line.find(':'))));
    if (own == builtin.end() || own->second != line)
      Violation("a line the client never accepted", request, accepted);
    builtin.erase(own);
  }
  for (; next < accepted.size(); ++next) {
    if (MustBeSent(accepted[next])) Violation("an accepted line is missing", request, accepted);
  }
  return 0;
}
