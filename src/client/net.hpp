#pragma once
// Blocking POSIX sockets for the native clients: an owned descriptor, socket
// addresses, connecting with a time-out, I/O time-outs, whole writes and
// reading an answer until the peer closes.

#include "common/error.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lm::client {

// A descriptor that closes itself.
struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  bool valid() const { return fd >= 0; }
};

// An IPv4 or IPv6 address with its port.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// A literal IPv4 or IPv6 address (no brackets, no zone) with `port`.
bool literal_address(std::string_view host, std::uint16_t port, SockAddr& out);

// "host:port" for messages; IPv6 in brackets.
std::string to_string(const SockAddr& addr);

// TCP connection with the given connect time-out; the socket is blocking
// afterwards.
Expected<Socket> connect_tcp(const SockAddr& addr, std::chrono::milliseconds timeout);
// TCP connection with the system's own connect time-out.
Expected<Socket> connect_tcp(const SockAddr& addr);

// IPv4 UDP socket bound to 0.0.0.0 on a system-chosen port.
Expected<Socket> bind_udp_any();

// SO_RCVTIMEO / SO_SNDTIMEO; a failure gives the system's text.
Status set_read_timeout(const Socket& s, std::chrono::milliseconds t);
Status set_write_timeout(const Socket& s, std::chrono::milliseconds t);

// Writes all of `bytes`, resuming after partial writes; the error is the
// system's text (a time-out included).
Status send_all(const Socket& s, std::string_view bytes);

// Reads until the peer closes, an error, or `deadline`; whatever arrived
// counts. Keeps the first `keep` bytes. The whole answer, kept or not, is
// checked for UTF-8: an answer that is not valid text reads as empty.
std::string read_answer_text(const Socket& s, std::chrono::steady_clock::time_point deadline,
                             std::size_t keep);

// Sleeps for `span`; a stop flag is polled by the callers between sleeps.
void sleep_for(std::chrono::nanoseconds span);

// Milliseconds between two points of the monotonic clock.
double elapsed_ms(std::chrono::steady_clock::time_point from,
                  std::chrono::steady_clock::time_point to);

}  // namespace lm::client
