// Streamed bodies, buffered bodies and request fields through libcurl, the
// same checks over HTTP/1.1 and HTTP/2 with prior knowledge.

#include "fixture.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

using namespace lmtest;

namespace {

// Calls f up to 500 times with a 10 ms sleep after each false result, which is about five seconds
// in all, and stops early once f is true. The result is one more call to f, so it reports the
// state after the wait. f must be safe to call many times.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 500 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return f();
}

// Only h2c and h2_tls expect the HTTP/2 version constant; every other Proto expects HTTP/1.1. This
// is compared against Reply::http_version.
long expected_version(Proto p) {
  return p == Proto::h2c || p == Proto::h2_tls ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1;
}

// Each test gets its own TestServer as a fixture member. call() joins server.base() with the path
// and takes the protocol from the test parameter, so every test body runs once per instantiated
// protocol.
class Transfer : public ::testing::TestWithParam<Proto> {
 protected:
  TestServer server;
  Call call(std::string method, std::string path) {
    Call c;
    c.method = std::move(method);
    c.url = server.base() + path;
    c.proto = GetParam();
    return c;
  }
};

}  // namespace

TEST_P(Transfer, DownloadsExactlyTheDeclaredBytes) {
  // The sizes cover an empty body, one byte, either side of 262144, and 20 MiB + 3 bytes. For
  // every size the Content-Length header and the received byte count must both equal n.
  for (std::uint64_t n : {0ull, 1ull, 300ull, 262144ull, 262145ull, 20ull * 1024 * 1024 + 3}) {
    SCOPED_TRACE(n);
    Call c = call("GET", "/stream?bytes=" + std::to_string(n));
    // With check_pattern set, pattern_ok has to come back true on top of the byte count.
    c.check_pattern = true;
    Reply r = curl(c);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.http_version, expected_version(GetParam()));
    EXPECT_EQ(r.headers["content-length"], std::to_string(n));
    EXPECT_EQ(r.body_bytes, n);
    EXPECT_TRUE(r.pattern_ok);
  }
}

TEST_P(Transfer, UploadsAreCountedAsTheyStream) {
  std::uint64_t total = 0;
  // total adds up every upload across both modes. Each mode sends 0 + 10 + 33554437 bytes, so the
  // server must report 2 × 33554447 = 67108894.
  for (bool chunked : {false, true}) {
    for (std::uint64_t n : {0ull, 10ull, 32ull * 1024 * 1024 + 5}) {
      SCOPED_TRACE(std::to_string(n) + (chunked ? " without length" : " with length"));
      Call c = call("POST", "/count");
      c.generated = n;
      c.chunked = chunked;
      Reply r = curl(c);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.body, std::to_string(n));
      total += n;
    }
  }
  // upload_bytes is cumulative for this server, so it must equal the sum of all six uploads.
  EXPECT_EQ(server.seen().upload_bytes, total);
}

TEST_P(Transfer, BufferedBodyStopsAtTheLimit) {
  // The limit is 2097152 bytes. A body of exactly that size is accepted and answered "ok 2097152",
  // and one byte more gets 413, with and without a declared length.
  const std::size_t limit = 2 * 1024 * 1024;
  struct Case {
    std::uint64_t size;
    bool chunked;
    long status;
  };
  for (Case k : {Case{limit, false, 200}, Case{limit + 1, false, 413}, Case{limit, true, 200},
                 Case{limit + 1, true, 413}}) {
    SCOPED_TRACE(std::to_string(k.size) + (k.chunked ? " without length" : ""));
    Call c = call("POST", "/buffer");
    c.generated = k.size;
    c.chunked = k.chunked;
    Reply r = curl(c);
    EXPECT_EQ(r.status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(r.body, "ok 2097152");
    }
  }
  // After the two 413 rejections, the same server must still answer a plain GET.
  EXPECT_EQ(curl(call("GET", "/hello")).body, "hello");
}

// The /echo body is a set of newline-separated lines: method, path, raw query, "-", Host, and last
// the peer address. The query keeps %20 undecoded.
TEST_P(Transfer, RequestCarriesMethodPathQueryHeadersAndPeer) {
  Call c = call("GET", "/echo?x=1&y=%20");
  Reply r = curl(c);
  ASSERT_EQ(r.status, 200);
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  // Everything before the last newline is compared exactly. The peer line follows it separately
  // because the client's port is not known in advance.
  EXPECT_EQ(r.body.substr(0, r.body.rfind('\n')), "GET\n/echo\nx=1&y=%20\n-\n" + host);
  EXPECT_EQ(r.body.substr(r.body.rfind('\n') + 1, 10), "127.0.0.1:");
  EXPECT_EQ(curl(call("DELETE", "/nope")).status, 404);
  Reply none = curl(call("GET", "/nocontent"));
  EXPECT_EQ(none.status, 204);
  // A 204 answer must not carry a Content-Length header at all.
  EXPECT_EQ(none.headers.count("content-length"), 0u);
}

// Both transfers ask for 1 GiB and are cut off by the client after 1 MiB, so each curl call must
// report an error.
TEST_P(Transfer, VanishingClientsLeaveTheServerServing) {
  Call down = call("GET", "/stream?bytes=1073741824");
  down.check_pattern = true;
  down.abort_after = 1024 * 1024;
  EXPECT_NE(curl(down).error, "");
  Call up = call("POST", "/count");
  up.generated = 1073741824;
  up.abort_after = 1024 * 1024;
  EXPECT_NE(curl(up).error, "");
  // The server notices the abandoned upload on its own schedule, so the test polls until exactly
  // one failed upload is counted. After that, a fresh request must still succeed.
  EXPECT_TRUE(eventually([&] { return server.seen().uploads_failed == 1; }));
  EXPECT_EQ(curl(call("GET", "/hello")).body, "hello");
}

// Only http1 and h2c are instantiated here, and the name generator turns them into readable test
// suffixes.
INSTANTIATE_TEST_SUITE_P(Plain, Transfer, ::testing::Values(Proto::http1, Proto::h2c),
                         [](const auto& info) { return info.param == Proto::http1 ? "http1" : "h2c"; });

TEST(Http2, StreamsOfOneConnectionRunConcurrently) {
  TestServer server;
  // Each /gather answers only once all four are inside their handlers, so
  // this passes only if the streams are served side by side.
  std::vector<H2Answer> answers = h2c_get_many(server.port(), std::vector<std::string>(4, "/gather?n=4"));
  for (const H2Answer& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, answers[0].body);  // the same client port: one connection
  }
}

TEST(Http2, BrokenFramesGetGoaway) {
  TestServer server;
  RawConn c(server.port());
  // A CONTINUATION frame on stream 1 with no HEADERS before it.
  std::string frame("\x00\x00\x04\x09\x04\x00\x00\x00\x01garb", 13);
  // This sends the connection preface string, then nine more bytes, then the bad frame, all in one
  // write.
  c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9) +
         frame);
  std::string got = c.read_all();
  bool goaway = false;
  // Walks the reply frame by frame. Each 9-byte header starts with a 24-bit big-endian payload
  // length and then a type byte. A frame whose type byte is 0x07 sets goaway. A trailing piece
  // shorter than 9 bytes ends the loop.
  for (std::size_t at = 0; at + 9 <= got.size();) {
    std::size_t len = (std::uint8_t(got[at]) << 16) | (std::uint8_t(got[at + 1]) << 8) | std::uint8_t(got[at + 2]);
    if (got[at + 3] == 0x07) goaway = true;
    at += 9 + len;
  }
  EXPECT_TRUE(goaway);
  // A new h2c request on a separate connection must still be served after the broken one.
  Call hello;
  hello.url = server.base() + "/hello";
  hello.proto = Proto::h2c;
  EXPECT_EQ(curl(hello).body, "hello");
}
