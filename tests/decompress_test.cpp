// Decoding on request: what is asked for, what is handed over, and the body
// cap counting decoded bytes, against a decompression bomb above all. The
// gzip bodies are made here with zlib.

#include <orvex/curl.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.hpp"
#include "testworld/server.hpp"

#if ORVEX_TEST_ZLIB
#include <zlib.h>
#endif

namespace {

using orvex_test::kSafetyMs;
using orvex_test::Reply;
using orvex_test::Server;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// `plain` in gzip's format; empty when zlib fails.
std::string Gzip(const std::string& plain) {
#if ORVEX_TEST_ZLIB
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return done == Z_STREAM_END ? out : std::string();
#else
  static_cast<void>(plain);
  return {};
#endif
}

Reply Gzipped(std::string bytes) {
  Reply r = orvex_test::Answer(std::move(bytes));
  r.headers = "Content-Encoding: gzip\r\n";
  return r;
}

std::string Noise(std::size_t size) {
  std::mt19937 bits(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(bits());
  return bytes;
}

#define NEEDS_ZLIB() \
  if (!ORVEX_TEST_ZLIB) GTEST_SKIP() << "built without zlib's headers: no gzip bodies to serve"

TEST(CurlDecompress, OnlyWhenAskedIsAnEncodingAskedForAndDecoded) {
  NEEDS_ZLIB();
  const std::string plain = orvex_test::Repeat("decoded text, ", 200);
  const std::string packed = Gzip(plain);
  ASSERT_FALSE(packed.empty());
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "decompress on" : "decompress off");
    Server server(Gzipped(packed));
    orvex::Curl client;
    client.timeout(kSafetyMs);
    client.decompress(on);
    EXPECT_EQ(client.get(server.url()), on ? plain : packed);
    EXPECT_EQ(client.lastresult(), CURLE_OK) << client.lasterror();
    EXPECT_EQ(client.lastheader("Content-Encoding"), "gzip");
    ASSERT_TRUE(server.wait_ended(1));
    const std::string request = server.requests().at(0);
    const auto asked = request.find("\r\nAccept-Encoding: ");
    EXPECT_EQ(asked != std::string::npos, on) << request;
    if (on) {
      EXPECT_NE(request.find("gzip", asked), std::string::npos) << request;
    }
  }
}

// The cap counts what is handed over: 64 MiB of zeros in about 64 KiB of
// gzip end at the cap's first MiB, kept or handed to a sink; a body that
// fits decoded passes though its encoded Content-Length is over the cap.
TEST(CurlDecompress, TheCapCountsDecodedBytes) {
  NEEDS_ZLIB();
  const auto bomb = std::make_shared<const std::string>(Gzip(std::string(64 * kMiB, '\0')));
  ASSERT_FALSE(bomb->empty());
  ASSERT_LT(bomb->size(), 128 * 1024U);
  const std::string noise = Noise(1000);
  const std::string packed_noise = Gzip(noise);
  ASSERT_GT(packed_noise.size(), noise.size());  // noise does not shrink
  Reply bombing = Gzipped("");
  bombing.shared_body = bomb;
  struct Case {
    const char* name;
    Reply reply;
    std::size_t cap;
    CURLcode code;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a bomb", bombing, kMiB, CURLE_FILESIZE_EXCEEDED, std::string(kMiB, '\0')},
      {"a body that fits once decoded", Gzipped(packed_noise), noise.size(), CURLE_OK, noise},
  };
  for (const Case& c : cases) {
    for (const bool sink : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sink ? ", to a sink" : ", kept"));
      Server server(c.reply);
      orvex::Curl client;
      client.timeout(kSafetyMs);
      client.decompress(true).maxbody(c.cap);
      std::string handed;
      if (sink) {
        client.sink([&handed](std::string_view piece) {
          handed.append(piece);
          return true;
        });
      }
      const std::string got = client.get(server.url());
      EXPECT_EQ(client.lastresult(), c.code) << client.lasterror();
      EXPECT_EQ(client.laststatus(), 200);
      const std::string& body = sink ? handed : got;
      EXPECT_EQ(body.size(), c.body.size());
      EXPECT_TRUE(body == c.body);
    }
  }
}

}  // namespace
