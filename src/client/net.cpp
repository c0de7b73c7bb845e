/*
 * Wraps POSIX sockets for the client. Socket owns a descriptor and closes it on move-assignment or
 * destruction, and SockAddr pairs a sockaddr_storage with its length. The free functions build
 * addresses, connect, set time-outs, write and read. A timed connect starts non-blocking and polls
 * against a steady-clock deadline, then switches the socket back to blocking so later I/O relies
 * on the SO_RCVTIMEO/SO_SNDTIMEO options. Reading polls against a deadline the caller computes,
 * and every failure becomes an Error carrying the system's errno text.
 */
#include "client/net.hpp"

#include "client/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace lm::client {

using Clock = std::chrono::steady_clock;

// Self-assignment is skipped, because otherwise the descriptor would be closed and then kept. The
// source is left at -1 so its destructor closes nothing.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd >= 0) ::close(fd);
}

// IPv4 is tried before IPv6. out is reset before each attempt and again on failure, so a partly
// filled address never leaks out.
bool literal_address(std::string_view host, std::uint16_t port, SockAddr& out) {
  const std::string h(host);
  out = SockAddr{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return true;
  }
  out = SockAddr{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return true;
  }
  out = SockAddr{};
  return false;
}

// Any family other than AF_INET is formatted as IPv6 in brackets, for example "[::1]:8080".
std::string to_string(const SockAddr& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr.storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
  std::string text = "[";  // built by appending: GCC 12 warns falsely on "[" + string
  text.append(buf).append("]:").append(std::to_string(ntohs(v6->sin6_port)));
  return text;
}

namespace {

Error last_error() { return Error{os_error_text(errno)}; }

// Example: 1.4 ms left truncates to 1 and is returned as 2. Zero means the deadline has passed,
// and both callers stop on it.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a wait never ends just before its deadline.
  return static_cast<int>(left.count()) + 1;
}

// Example: 2500 ms gives tv_sec 2 and tv_usec 500000.
timeval to_timeval(std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return tv;
}

}  // namespace

// An immediate connect skips the wait. EINPROGRESS means the handshake goes on, and its outcome is
// read from SO_ERROR once poll reports the socket writable.
Expected<Socket> connect_tcp(const SockAddr& addr, std::chrono::milliseconds timeout) {
  Socket s(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return last_error();
  if (::connect(s.fd, addr.get(), addr.length) != 0) {
    if (errno != EINPROGRESS) return last_error();
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      pollfd p{s.fd, POLLOUT, 0};
      // After an EINTR the loop comes back here with the remaining time recomputed, so
      // interruptions never extend the deadline.
      const int r = ::poll(&p, 1, remaining_ms(deadline));
      if (r > 0) break;
      // poll returning 0 has run to the deadline, which is reported with the system's time-out
      // text.
      if (r == 0) return Error{os_error_text(ETIMEDOUT)};
      if (errno != EINTR) return last_error();
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return last_error();
    if (err != 0) return Error{os_error_text(err)};
  }
  const int flags = ::fcntl(s.fd, F_GETFL);
  // The socket is made blocking again so the caller's send and recv obey the SO_*TIMEO time-outs
  // instead of failing with EAGAIN.
  if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  return s;
}

Expected<Socket> connect_tcp(const SockAddr& addr) {
  // Created blocking, so connect waits for the system's own time-out.
  Socket s(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return last_error();
  while (::connect(s.fd, addr.get(), addr.length) != 0) {
    // An interrupted blocking connect goes on in the background; wait for it.
    if (errno != EINTR) return last_error();
    pollfd p{s.fd, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return last_error();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return last_error();
    if (err != 0) return Error{os_error_text(err)};
    return s;
  }
  return s;
}

Expected<Socket> bind_udp_any() {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return last_error();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose a free port at bind time.
  local.sin_port = 0;
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return last_error();
  return s;
}

Status set_read_timeout(const Socket& s, std::chrono::milliseconds t) {
  const timeval tv = to_timeval(t);
  if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return last_error();
  return ok_status();
}

Status set_write_timeout(const Socket& s, std::chrono::milliseconds t) {
  const timeval tv = to_timeval(t);
  if (::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return last_error();
  return ok_status();
}

Status send_all(const Socket& s, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE, so the failure comes back as
    // EPIPE text. A send time-out also ends the loop through last_error.
    const ssize_t n = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

// Example: with keep 10 and pieces of 6 and 8 bytes, kept takes all 6 and then 4. Every piece is
// still fed to the UTF-8 check, so validity covers bytes past keep too.
std::string read_answer_text(const Socket& s, Clock::time_point deadline, std::size_t keep) {
  std::string kept;
  Utf8Check check;
  char buf[16 * 1024];
  for (;;) {
    const int wait = remaining_ms(deadline);
    if (wait == 0) break;
    pollfd p{s.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    // An interrupted poll retries with the time that remains.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // time-out or error: what arrived so far counts
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view piece(buf, static_cast<std::size_t>(n));
    check.feed(piece);
    if (kept.size() < keep) kept.append(piece.substr(0, keep - kept.size()));
  }
  if (!check.valid()) return {};
  return kept;
}

// A zero or negative span returns at once without sleeping.
void sleep_for(std::chrono::nanoseconds span) {
  if (span.count() > 0) std::this_thread::sleep_for(span);
}

// The result is in fractional milliseconds, so sub-millisecond differences are kept.
double elapsed_ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace lm::client
