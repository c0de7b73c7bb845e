// The server's UDP echo: every datagram goes back to its sender unchanged.
// Clients measure ping, jitter and loss against it, so it does nothing but
// one receive and one send per datagram, with one buffer allocated up front.

#include "client/commands.hpp"
#include "client/limits.hpp"
#include "common/error.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

namespace lm::client {

namespace {

void report_bind_failure(std::uint16_t port, int err) {
  const std::string line = "UDP echo disabled (cannot bind " + std::to_string(port) +
                           "/udp): " + os_error_text(err) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void run_udp_echo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    report_bind_failure(port, errno);
    return;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int err = errno;
    ::close(fd);
    report_bind_failure(port, err);
    return;
  }

  // A longer datagram is cut to the buffer's size by the receive call, and
  // that first part is what goes back.
  std::array<unsigned char, limits::echo_buffer> buf;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (n < 0) continue;  // e.g. an ICMP error queued by an earlier send
    // A failed send (the sender went away) is not our concern.
    (void)::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&peer), peer_len);
  }
}

}  // namespace lm::client
