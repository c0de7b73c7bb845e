// HTTPS: ALPN picks HTTP/2 or HTTP/1.1, and handshakes never hold up others.

#include "fixture.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

using namespace lmtest;

TEST(Tls, AlpnChoosesTheProtocolAndBodiesFlowBothWays) {
  TestServer server(make_test_tls());
  struct Case {
    Proto proto;
    long version;
  };
  for (Case k : {Case{Proto::h2_tls, CURL_HTTP_VERSION_2_0}, Case{Proto::http1_tls, CURL_HTTP_VERSION_1_1}}) {
    SCOPED_TRACE(k.version);
    Call hello;
    hello.url = server.base() + "/hello";
    hello.proto = k.proto;
    Reply r = curl(hello);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.http_version, k.version);

    Call down;
    down.url = server.base() + "/stream?bytes=5000001";
    down.proto = k.proto;
    down.check_pattern = true;
    Reply d = curl(down);
    EXPECT_EQ(d.body_bytes, 5000001u);
    EXPECT_TRUE(d.pattern_ok);

    Call up;
    up.method = "POST";
    up.url = server.base() + "/count";
    up.proto = k.proto;
    up.generated = 5000003;
    EXPECT_EQ(curl(up).body, "5000003");
  }
}

TEST(Tls, StalledHandshakeDoesNotHoldUpOthers) {
  TestServer server(make_test_tls());  // the 10 s limit
  RawConn stalled(server.port());      // connects and says nothing
  RawConn half(server.port());
  half.send(std::string("\x16\x03\x01\x00\xff", 5));  // a record head, then silence
  Call hello;
  hello.url = server.base() + "/hello";
  hello.proto = Proto::h2_tls;
  hello.timeout_ms = 5000;  // well below the handshake limit
  EXPECT_EQ(curl(hello).body, "hello");
}

TEST(Tls, StalledHandshakeIsClosedAtTheLimit) {
  TestServer server(make_test_tls(), std::chrono::milliseconds(200));
  RawConn stalled(server.port());
  EXPECT_TRUE(stalled.wait_closed());  // the client's own wait is 10 s
  RawConn garbage(server.port());
  garbage.send("GET / HTTP/1.1\r\n\r\n");  // plain HTTP on the TLS port
  EXPECT_TRUE(garbage.wait_closed());
  Call hello;
  hello.url = server.base() + "/hello";
  hello.proto = Proto::h2_tls;
  EXPECT_EQ(curl(hello).body, "hello");
}
