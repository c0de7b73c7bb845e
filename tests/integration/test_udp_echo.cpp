// The server's UDP echo on the main port number, spoken to with raw sockets.

#include "support/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace lmtest;

namespace {

// connect fixes the peer of this datagram socket, so plain send and recv work and only datagrams
// from that port are received.
struct Udp {
  int fd = -1;
  explicit Udp(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The 2 s receive timeout makes a lost reply end recv with an error instead of blocking, so
    // round_trip then returns an empty vector.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Udp() { ::close(fd); }
  std::vector<unsigned char> round_trip(const std::vector<unsigned char>& out) {
    // The 4096-byte buffer is larger than any datagram sent, so any cut seen comes from the
    // server.
    std::vector<unsigned char> in(4096);
    if (::send(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return {};
    const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    // An error or a timeout (n == -1) gives an empty result.
    in.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return in;
  }
};

// Writes seq big-endian into the first four bytes and leaves the rest zero; for example,
// 0x01020304 gives 01 02 03 04. size must be at least 4.
std::vector<unsigned char> numbered(std::uint32_t seq, std::size_t size) {
  std::vector<unsigned char> d(size, 0);
  d[0] = static_cast<unsigned char>(seq >> 24);
  d[1] = static_cast<unsigned char>(seq >> 16);
  d[2] = static_cast<unsigned char>(seq >> 8);
  d[3] = static_cast<unsigned char>(seq);
  return d;
}

TEST(UdpEcho, SameBytesBackCutAt2048) {
  Server server;
  Udp udp(server.port());
  struct Case {
    std::uint32_t seq;
    std::size_t size;
    std::size_t back;
  };
  // A 3000-byte datagram comes back as its first 2048 bytes, while exactly 2048 comes back whole.
  const Case cases[] = {{0, 48, 48}, {0x01020304, 16, 16}, {0xFFFFFFFF, 4, 4}, {7, 1400, 1400},
                        {9, 2048, 2048}, {42, 3000, 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<unsigned char> out = numbered(c.seq, c.size);
    // Bytes after the header hold i * 7 truncated to a byte (i = 40 gives 24), so a cut at the
    // wrong offset shows up in the comparison.
    for (std::size_t i = 4; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 7);
    const auto in = udp.round_trip(out);
    ASSERT_EQ(in.size(), c.back);
    // The reply must match the first in.size() bytes that were sent.
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
  }
  // Two clients at once are each answered on their own address.
  Udp other(server.port());
  // The new client is answered first, then the first client gets its own reply, so replies go to
  // the sender's address.
  EXPECT_EQ(other.round_trip(numbered(5, 32)), numbered(5, 32));
  EXPECT_EQ(udp.round_trip(numbered(6, 32)), numbered(6, 32));
}

TEST(UdpEcho, PortInUseDisablesTheEchoOnly) {
  const std::uint16_t port = free_port_block(4);
  // The UDP port is bound before the server starts, so the server finds its main port number
  // already taken for UDP.
  const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  {
    Server server({}, true, {}, port);
    EXPECT_TRUE(server.running());
    const std::string expected = "UDP echo disabled (cannot bind " + std::to_string(port) +
                                 "/udp): Address already in use (os error 98)\n";
    // The echo runs on its own thread: its message may follow the banner.
    for (int i = 0; i < 50 && server.stderr_text().find(expected) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The message is checked after polling every 100 ms, up to 50 times (about 5 s).
    EXPECT_NE(server.stderr_text().find(expected), std::string::npos) << server.stderr_text();
    EXPECT_EQ(get(server.base() + "/ping").body, "pong");  // HTTP goes on without the echo
  }
  ::close(blocker);
}

}  // namespace
