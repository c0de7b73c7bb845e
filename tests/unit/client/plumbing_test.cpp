// The address text, POST outcome and upload-counter rules of the client plumbing.

#include "client/plumbing.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

namespace lm::client {
namespace {

struct SplitCase {
  const char* text;
  const char* host;   // expected host, or nullptr on error
  int port;
  const char* error;  // expected error, or nullptr on success
};

TEST(SplitHostPort, Table) {
  const SplitCase cases[] = {
      {"10.0.0.5:8080", "10.0.0.5", 8080, nullptr},
      {"10.0.0.5:+80", "10.0.0.5", 80, nullptr},
      {"10.0.0.5:0", "10.0.0.5", 0, nullptr},
      {"10.0.0.5:065535", "10.0.0.5", 65535, nullptr},
      {":8080", "", 8080, nullptr},
      {"[::1]:8080", "[::1]", 8080, nullptr},
      {"::1:8080", "::1", 8080, nullptr},
      {"fe80::1:8080", "fe80::1", 8080, nullptr},
      {"server.lan:9000", "server.lan", 9000, nullptr},
      {" host :1", " host ", 1, nullptr},
      {"10.0.0.5", nullptr, 0, "expected IP:PORT"},
      {"", nullptr, 0, "expected IP:PORT"},
      {"10.0.0.5:", nullptr, 0, "bad port"},
      {"10.0.0.5:65536", nullptr, 0, "bad port"},
      {"10.0.0.5:+", nullptr, 0, "bad port"},
      {"10.0.0.5:-1", nullptr, 0, "bad port"},
      {"10.0.0.5:-0", nullptr, 0, "bad port"},
      {"10.0.0.5:80a", nullptr, 0, "bad port"},
      {"10.0.0.5: 80", nullptr, 0, "bad port"},
      {"10.0.0.5:++80", nullptr, 0, "bad port"},
      {"10.0.0.5:99999999999999999999999", nullptr, 0, "bad port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = split_host_port(c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

TEST(PostOutcome, Table) {
  struct Case {
    const char* answer;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", nullptr},
      {"HTTP/1.1 201 Created\r\n\r\n", nullptr},
      {"HTTP/1.1 2", nullptr},
      {"HTTP/1.1 ", "HTTP/1.1 "},
      {"HTTP/1.0 200 OK\r\n\r\n", "HTTP/1.0 200 OK"},
      {"HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain\r\n\r\nmissing field", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.1 500 Internal\nx: y\n", "HTTP/1.1 500 Internal"},
      {"garbage without line end", "garbage without line end"},
      {"", "no response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto r = post_outcome(c.answer);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r);
    }
  }
}

TEST(UploadStat, MarkerTable) {
  struct Case {
    std::string answer;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-length: 13\r\n\r\n{\"bytes\":1234}", 1234},
      {"{\"bytes\":0}", 0},
      {"{\"bytes\":12", 12},  // cut after the digits: what arrived counts
      {"{\"bytes\": 12}", std::nullopt},
      {"{\"bytes\":}", std::nullopt},
      {"{\"bytes\":-1}", std::nullopt},
      {"{\"count\":5}", std::nullopt},
      {"{\"bytes\":18446744073709551615}", 18446744073709551615ULL},
      {"{\"bytes\":18446744073709551616}", std::nullopt},
      {"x-note: \"bytes\":7\r\n\r\n{\"bytes\":9}", 7},  // the first marker, headers included
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(upload_stat_from_answer(c.answer), c.value);
  }
}

TEST(ProbeDataPorts, NothingAboveTheLastFullBlock) {
  // 65,532 and above have no room for three ports after them: no probe at all.
  EXPECT_TRUE(probe_data_ports("127.0.0.1", 65532).empty());
  EXPECT_TRUE(probe_data_ports("127.0.0.1", 65535).empty());
}

// A loopback TCP socket bound to `port`; listening or only bound (which
// refuses connections). Closed with the returned socket.
Socket loopback_tcp(std::uint16_t port, bool listening) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Socket{};
  if (listening && ::listen(s.fd, 4) != 0) return Socket{};
  return s;
}

TEST(ProbeDataPorts, AcceptingPortsInOrderGapsLeftOut) {
  // Find a block of four free ports; the ones not listening are held bound
  // so that nothing else can accept there during the test.
  for (int attempt = 0; attempt < 20; ++attempt) {
    Socket first = loopback_tcp(0, false);
    ASSERT_TRUE(first.valid());
    sockaddr_in got{};
    socklen_t len = sizeof got;
    ASSERT_EQ(::getsockname(first.fd, reinterpret_cast<sockaddr*>(&got), &len), 0);
    const std::uint16_t base = ntohs(got.sin_port);
    if (base > 65531) continue;
    first = Socket{};
    Socket s0 = loopback_tcp(base, true);
    Socket s1 = loopback_tcp(static_cast<std::uint16_t>(base + 1), false);
    Socket s2 = loopback_tcp(static_cast<std::uint16_t>(base + 2), false);
    Socket s3 = loopback_tcp(static_cast<std::uint16_t>(base + 3), false);
    if (!s0.valid() || !s1.valid() || !s2.valid() || !s3.valid()) continue;

    // Only the main port accepts: the list is exactly the main port.
    auto only = probe_data_ports("127.0.0.1", base);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(to_string(only[0]), "127.0.0.1:" + std::to_string(base));

    // Main port, +1 and +3 accept: those three, in ascending order.
    s1 = Socket{};
    s3 = Socket{};
    s1 = loopback_tcp(static_cast<std::uint16_t>(base + 1), true);
    s3 = loopback_tcp(static_cast<std::uint16_t>(base + 3), true);
    if (!s1.valid() || !s3.valid()) continue;
    std::vector<std::string> texts;
    for (const SockAddr& a : probe_data_ports("127.0.0.1", base)) texts.push_back(to_string(a));
    const std::string h = "127.0.0.1:";
    EXPECT_EQ(texts, (std::vector<std::string>{h + std::to_string(base), h + std::to_string(base + 1),
                                               h + std::to_string(base + 3)}));
    return;
  }
  GTEST_SKIP() << "no block of four free loopback ports";
}

TEST(Resolve, LiteralAndFailure) {
  const auto v4 = resolve("127.0.0.1", 8080);
  ASSERT_TRUE(v4);
  EXPECT_EQ(to_string(*v4), "127.0.0.1:8080");
  const auto v6 = resolve("::1", 9);
  ASSERT_TRUE(v6);
  EXPECT_EQ(to_string(*v6), "[::1]:9");
  const auto bracketed = resolve("[::1]", 8080);
  ASSERT_FALSE(bracketed);
  EXPECT_EQ(bracketed.error().rfind("failed to lookup address information: ", 0), 0u) << bracketed.error();
}

TEST(UdpConnect, TextErrors) {
  const auto sock = bind_udp_any();
  ASSERT_TRUE(sock);
  struct Case {
    const char* text;
    const char* error;  // nullptr: connects
  };
  const Case cases[] = {
      {"127.0.0.1:9", nullptr},
      {"localhost:9", nullptr},
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:x", "invalid port value"},
      {"127.0.0.1:70000", "invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = udp_connect(*sock, c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
  // The client's UDP sockets are IPv4: an IPv6 destination is refused by the system.
  const auto v6 = udp_connect(*sock, "[::1]:9");
  ASSERT_FALSE(v6);
  EXPECT_NE(v6.error().find("(os error"), std::string::npos) << v6.error();
}

}  // namespace
}  // namespace lm::client
