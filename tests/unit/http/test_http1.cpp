// HTTP/1.1 on the wire, spoken with raw sockets.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lmtest;

namespace {

std::string get(std::string_view path, std::string_view extra = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

std::string post(std::string_view path, const std::string& body, std::string_view extra = {}) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + body;
}

// Waits (bounded) for a server-side count to reach a value.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 500 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return f();
}

}  // namespace

TEST(Http1, KeepAliveServesASequenceOnOneConnection) {
  TestServer server;
  RawConn c(server.port());
  // Pipelined: three requests in one write.
  ASSERT_TRUE(c.send(get("/hello") + get("/echo?a=1&b", "X-Test: Abc\r\n") + get("/nocontent")));
  auto hello = c.read_answer();
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello");
  // Only what the handler set, plus the length: no date, no server, no connection.
  EXPECT_EQ(hello.head,
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 5\r\n");

  auto echo = c.read_answer();
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body.substr(0, echo.body.rfind('\n')), "GET\n/echo\na=1&b\nAbc\nt");
  EXPECT_EQ(echo.body.substr(echo.body.rfind('\n') + 1, 10), "127.0.0.1:");

  auto none = c.read_answer();
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.headers.count("content-length"), 0u);
  EXPECT_EQ(none.head, "HTTP/1.1 204 No Content\r\n");

  // HEAD gets the head with the length but no body: the next answer parses.
  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello")));
  auto head = c.read_answer(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "5");
  EXPECT_EQ(c.read_answer().body, "hello");

  // A body the handler never reads is dropped, not taken for the next request.
  ASSERT_TRUE(c.send(post("/hello", "GET /evil HTTP/1.1\r\n\r\n") + get("/hello")));
  EXPECT_EQ(c.read_answer().body, "hello");
  auto after = c.read_answer();
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "hello");

  // Connection: close is honoured.
  ASSERT_TRUE(c.send(get("/hello", "Connection: close\r\n")));
  auto last = c.read_answer();
  EXPECT_EQ(last.headers["connection"], "close");
  EXPECT_TRUE(c.wait_closed());
}

TEST(Http1, StreamsChunkedAndDeclaredBodies) {
  TestServer server;
  RawConn c(server.port());
  ASSERT_TRUE(c.send("POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(c.read_answer().body, "8");
  // Expect: 100-continue gets its go-ahead once the handler reads.
  ASSERT_TRUE(c.send("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto go_on = c.read_answer();
  EXPECT_EQ(go_on.status, 100);
  ASSERT_TRUE(c.send("12345"));
  EXPECT_EQ(c.read_answer().body, "5");
  ASSERT_TRUE(c.send(post("/count", std::string(3 * 1024 * 1024 + 17, 'x'))));
  EXPECT_EQ(c.read_answer().body, std::to_string(3 * 1024 * 1024 + 17));
  EXPECT_EQ(server.seen().upload_bytes, 8u + 5u + 3 * 1024 * 1024 + 17);
}

TEST(Http1, BufferedBodyLimitAndTheConnectionGoesOn) {
  TestServer server;
  const std::size_t limit = 2 * 1024 * 1024;
  RawConn c(server.port());
  ASSERT_TRUE(c.send(post("/buffer", std::string(limit, 'a'))));
  EXPECT_EQ(c.read_answer().body, "ok 2097152");
  // One byte more: refused by its declared length, the rest dropped.
  ASSERT_TRUE(c.send(post("/buffer", std::string(limit + 1, 'a'))));
  EXPECT_EQ(c.read_answer().status, 413);
  ASSERT_TRUE(c.send(get("/hello")));
  EXPECT_EQ(c.read_answer().body, "hello");
  // Without a declared length the limit is found while reading.
  std::string chunked = "POST /buffer HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 2; ++i) chunked += "100000\r\n" + std::string(0x100000, 'b') + "\r\n";
  chunked += "1\r\nb\r\n0\r\n\r\n";
  ASSERT_TRUE(c.send(chunked));
  EXPECT_EQ(c.read_answer().status, 413);
  ASSERT_TRUE(c.send(get("/hello")));
  EXPECT_EQ(c.read_answer().body, "hello");
}

TEST(Http1, MalformedRequestsGet400AndTheServerCarriesOn) {
  TestServer server;
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nBad Header Line\r\n\r\n",
      "POST /count HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "POST /count HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "G@T / HTTP/1.1\r\n\r\n",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
      "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
      "POST /count HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    RawConn c(server.port());
    c.send(request);
    auto a = c.read_answer();
    if (request.find("zz") != std::string::npos) {
      // The head was fine, the body is not: the handler sees a broken body
      // and the connection ends after its answer.
      EXPECT_EQ(a.status, 200);
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.headers["connection"], "close");
    }
    EXPECT_TRUE(c.wait_closed());
  }
  RawConn c(server.port());
  c.send(get("/hello"));
  EXPECT_EQ(c.read_answer().body, "hello");
}

TEST(Http1, VanishingClientsEndOnlyTheirConnection) {
  TestServer server;
  {
    RawConn c(server.port());
    c.send(get("/stream?bytes=1073741824"));
    char buf[65536];
    std::size_t got = 0;
    while (got < 1024 * 1024) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
  }  // closed mid-download
  {
    RawConn c(server.port());
    c.send("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 1073741824\r\n\r\n" + std::string(1 << 20, 'u'));
  }  // closed mid-upload
  EXPECT_TRUE(eventually([&] { return server.seen().uploads_failed == 1; }));
  EXPECT_EQ(server.seen().upload_bytes, 1u << 20);  // what arrived stays counted
  RawConn c(server.port());
  c.send(get("/hello"));
  EXPECT_EQ(c.read_answer().body, "hello");
}

TEST(Garbage, RandomBytesNeverStopTheServer) {
  TestServer server;
  std::mt19937 rng(12345);
  const std::string heads[] = {"", "GET / HTTP/1.1\r\n", "POST /count HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                               "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"};
  for (int i = 0; i < 80; ++i) {
    std::string junk = heads[i % 4];
    std::size_t n = rng() % 3000;
    for (std::size_t k = 0; k < n; ++k) junk.push_back(static_cast<char>(rng()));
    RawConn c(server.port());
    c.send(junk);
    ::shutdown(c.fd(), SHUT_WR);
    c.read_all();  // whatever comes back, until the server closes
  }
  RawConn c(server.port());
  c.send(get("/hello"));
  EXPECT_EQ(c.read_answer().body, "hello");
}

TEST(Accept, ComesBackAfterRunningOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks need descriptors (a pipe) and would report
  // false errors while none are left.
  GTEST_SKIP() << "not under sanitizers";
#endif
  TestServer server;
  {
    RawConn warm(server.port());
    warm.send(get("/hello"));
    ASSERT_EQ(warm.read_answer().body, "hello");
  }
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RawConn>(server.port(), false));
  // No descriptor left for the server's accepts: they fail with EMFILE
  // while the connections wait in the backlog.
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  int lowest_free = ::dup(clients[0]->fd());
  ::close(lowest_free);
  rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);  // the next descriptor would be this number
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  for (auto& c : clients) c->connect();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // After its pause the listener accepts them all.
  for (auto& c : clients) {
    c->send(get("/hello"));
    EXPECT_EQ(c->read_answer().body, "hello");
  }
}
