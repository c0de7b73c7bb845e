// The throughput endpoints and the route table's rejections, over HTTP/1.1
// and HTTP/2 (prior knowledge), on the main port and on a data port.

#include "support/server.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace lmtest;

namespace {

// The function-local static is built on the first call and shared by every parameterised
// Throughput test until the program exits, so server state such as the upload counter carries over
// between those tests.
Server& shared_server() {
  static Server s;
  return s;
}

struct Target {
  Proto proto;
  // The offset is added to the shared server's main port.
  int port_offset;  // 0: main port, 1..3: data ports
};

class Throughput : public ::testing::TestWithParam<Target> {
 protected:
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(shared_server().port() + GetParam().port_offset) + path;
  }
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::string> headers = {}) {
    // The parameter's proto picks HTTP/1.1 or HTTP/2 prior knowledge for each call.
    return http(Call{method, url(path), body, std::move(headers), GetParam().proto});
  }
};

// send can write fewer bytes than asked, so this loops on the remainder. MSG_NOSIGNAL makes a
// closed peer produce an error return instead of SIGPIPE. On an error or a zero return it gives up
// silently, and the test then sees the effect in what it reads back.
void send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

TEST_P(Throughput, Ping) {
  // The ts parameter must not affect routing: the reply is still pong.
  Reply r = call("GET", "/ping?ts=0.123");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pong");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers["cache-control"], "no-store, no-cache, must-revalidate");
  EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
  // The reported version has to match the transport under test, which shows that h2c was really
  // negotiated.
  EXPECT_EQ(r.http_version, GetParam().proto == Proto::h2c ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
}

TEST_P(Throughput, DownloadLengthsAndPattern) {
  // Sizes are empty, one byte, 300 (past the first 256-byte wrap of the pattern), and 262144 and
  // 262145, on either side of 256 KiB.
  for (std::uint64_t n : {0ull, 1ull, 300ull, 262144ull, 262145ull}) {
    Reply r = call("GET", "/download?bytes=" + std::to_string(n) + "&ts=5");
    ASSERT_EQ(r.status, 200) << n;
    ASSERT_EQ(r.body.size(), n);
    EXPECT_EQ(r.headers["content-length"], std::to_string(n));
    EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(r.headers["cache-control"], "no-store, no-cache, must-revalidate");
    EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
    // Each byte equals its index mod 256; for example, byte 300 is 44.
    for (std::size_t i = 0; i < r.body.size(); ++i)
      ASSERT_EQ(static_cast<unsigned char>(r.body[i]), i % 256) << "n=" << n << " i=" << i;
  }
  // With no bytes parameter the default is 26214400 bytes, which is 25 * 1024 * 1024.
  Reply def = call("GET", "/download");
  EXPECT_EQ(def.body.size(), 26214400u);
  EXPECT_EQ(def.headers["content-length"], "26214400");
}

TEST_P(Throughput, DownloadRejectsBadQueries) {
  // The cases are a non-number, a negative, an empty value and a repeated parameter; each one gets
  // a 400.
  for (const char* q : {"bytes=abc", "bytes=-1", "bytes=", "bytes=1&bytes=2"}) {
    Reply r = call("GET", std::string("/download?") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    // Successful replies carry the CORS header; rejection replies must not.
    EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u) << "rejections carry no extra headers";
  }
}

TEST_P(Throughput, UploadCountsIntoTheSharedCounter) {
  // The counter is server-wide: tests of this suite run one after the other.
  Reply reset = call("POST", "/upload/reset");
  EXPECT_EQ(reset.body, "{\"ok\":true}");
  EXPECT_EQ(reset.headers["cache-control"], "no-store");
  EXPECT_EQ(reset.headers["access-control-allow-origin"], "*");
  // The reset is checked through stat, which must read zero before any upload.
  EXPECT_EQ(call("GET", "/upload/stat").body, "{\"bytes\":0}");

  Reply up = call("POST", "/upload?ts=1", "0123456789");
  EXPECT_EQ(up.body, "{\"bytes\":10}");
  EXPECT_EQ(up.headers["content-type"], "application/json");
  EXPECT_EQ(up.headers["cache-control"], "no-store");
  // An empty body adds nothing, and the reply reports only this request's bytes.
  EXPECT_EQ(call("POST", "/upload", "").body, "{\"bytes\":0}");
  Reply big = call("POST", "/upload", std::string(5 * 1024 * 1024 + 7, 'x'));
  EXPECT_EQ(big.body, "{\"bytes\":5242887}");
  Reply stat = call("GET", "/upload/stat");
  // The total since the reset is 10 + 0 + 5242887 = 5242897.
  EXPECT_EQ(stat.body, "{\"bytes\":5242897}");
  EXPECT_EQ(stat.headers["access-control-allow-origin"], "*");
}

TEST_P(Throughput, RouteTableRejections) {
  // The cases cover unknown paths, paths with a trailing slash (404), and known paths with a wrong
  // method (405), including OPTIONS; every rejection has an empty body.
  struct Case {
    const char* method;
    const char* path;
    long status;
  } cases[] = {
      {"GET", "/nope", 404},          {"GET", "/ping/", 404},         {"GET", "/api/history/", 404},
      {"POST", "/api/history", 405},  {"GET", "/upload", 405},        {"GET", "/upload/reset", 405},
      {"POST", "/upload/stat", 405},  {"OPTIONS", "/ping", 405},      {"PUT", "/api/result", 405},
      {"POST", "/ping", 405},
  };
  for (const auto& c : cases) {
    Reply r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "") << c.method << " " << c.path;
  }
}

// Both protocols are tested on the main port, HTTP/1.1 on the first data port and h2c on the last
// one.
INSTANTIATE_TEST_SUITE_P(Transports, Throughput,
                         ::testing::Values(Target{Proto::http1, 0}, Target{Proto::h2c, 0},
                                           Target{Proto::http1, 1}, Target{Proto::h2c, 3}),
                         [](const auto& info) {
                           // Builds test names such as http1_port0 and h2c_port3.
                           return std::string(info.param.proto == Proto::h2c ? "h2c" : "http1") + "_port" +
                                  std::to_string(info.param.port_offset);
                         });

TEST(ThroughputConcurrency, ConcurrentUploadsAddUp) {
  // This test uses its own server, so the parameterised suite's shared counter is not involved.
  Server s;
  http(Call{"POST", s.base() + "/upload/reset"});
  std::vector<std::thread> threads;
  // Thread i posts sizes[i] bytes to port s.port() + i. Odd indices use h2c, so the uploads are
  // spread over all four ports and both protocols.
  const std::size_t sizes[] = {1000, 2000, 300000, 1 << 20};
  for (std::size_t i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      std::uint16_t port = static_cast<std::uint16_t>(s.port() + i);
      http(Call{"POST", "http://127.0.0.1:" + std::to_string(port) + "/upload", std::string(sizes[i], 'u'), {},
                i % 2 ? Proto::h2c : Proto::http1});
    });
  for (auto& t : threads) t.join();
  // The counter must equal the sum of all four uploads: 1000 + 2000 + 300000 + 1048576 = 1351576.
  EXPECT_EQ(get(s.base() + "/upload/stat").body,
            "{\"bytes\":" + std::to_string(1000 + 2000 + 300000 + (1 << 20)) + "}");
}

TEST(ThroughputFaults, VanishingClientsEndOnlyTheirConnection) {
  Server s;
  http(Call{"POST", s.base() + "/upload/reset"});
  // A download abandoned after a few bytes.
  int d = connect_loopback(s.port());
  ASSERT_GE(d, 0);
  // Asks for 2147483648 bytes, far more than this client reads before closing the socket.
  send_all(d, "GET /download?bytes=2147483648 HTTP/1.1\r\nHost: x\r\n\r\n");
  char buf[4096];
  // Receiving some data proves the download had started before the connection is dropped.
  ASSERT_GT(::recv(d, buf, sizeof buf, 0), 0);
  ::close(d);
  // An upload cut off mid-body: what arrived stays counted.
  int u = connect_loopback(s.port());
  ASSERT_GE(u, 0);
  // The header promises 1000000 bytes but only 4000 are sent. The 300 ms sleep gives the server
  // time to read them before the close.
  send_all(u, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(4000, 'z'));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(u);
  // Garbage instead of HTTP.
  int g = connect_loopback(s.port());
  // The explicit length 18 keeps the embedded zero byte, which construction from a plain C string
  // would stop at.
  send_all(g, std::string("\x16\x03\x01\x00\xff garbage\r\n\r\n", 18));
  ::recv(g, buf, sizeof buf, 0);
  ::close(g);

  // The server must still answer on the same port after all three bad clients.
  EXPECT_EQ(get(s.base() + "/ping").body, "pong");
  std::string stat;
  // Polls every 20 ms, up to 50 times (about 1 s), because the partial upload may be counted only
  // after the close.
  for (int i = 0; i < 50; ++i) {
    stat = get(s.base() + "/upload/stat").body;
    if (stat == "{\"bytes\":4000}") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(stat, "{\"bytes\":4000}");
  // running() checks that the server process is still alive, not just that it answered.
  EXPECT_TRUE(s.running());
}

TEST(ThroughputFaults, KeepAliveServesSeveralRequestsOnOneConnection) {
  Server s;
  int fd = connect_loopback(s.port());
  ASSERT_GE(fd, 0);
  // Three pipelined requests go out in one write. The POST's Content-Length of 3 marks where the
  // next request begins.
  send_all(fd,
           "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
           "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
           "GET /download?bytes=5 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  char buf[4096];
  // Reads until the five pattern bytes of the last response appear, or until recv reports a close
  // or an error. The search passes length 5 because the pattern starts with a zero byte.
  while (got.find("\x00\x01\x02\x03\x04", 0, 5) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // All three responses must arrive over the one connection.
  EXPECT_NE(got.find("{\"bytes\":3}"), std::string::npos) << got;
  EXPECT_NE(got.find("pong"), std::string::npos) << got;
  EXPECT_NE(got.find(std::string("\x00\x01\x02\x03\x04", 5)), std::string::npos) << got;
}
