// The address text, POST outcome and upload-counter rules of the client plumbing.

#include "client/plumbing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
