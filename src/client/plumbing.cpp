// Client plumbing. Every HTTP exchange is written by hand on a fresh TCP
// connection with "Connection: close" and read until the server closes it:
// the client needs no HTTP library for the four requests it makes.

#include "client/plumbing.hpp"

#include "client/limits.hpp"
#include "client/text.hpp"

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace lm::client {

using Clock = std::chrono::steady_clock;

// The split is at the last colon so that an unbracketed IPv6 host keeps its inner colons:
// "::1:8080" gives host "::1" and port 8080. A port that parse_unsigned rejects against UINT16_MAX
// gives "bad port".
Expected<HostPort> split_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error{"expected IP:PORT"};
  const auto port = parse_unsigned(text.substr(colon + 1), UINT16_MAX);
  if (!port) return Error{"bad port"};
  return HostPort{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(*port)};
}

namespace {

// A literal address skips the resolver. Otherwise getaddrinfo's list is copied in resolver order,
// entries too long for sockaddr_storage are skipped, and the list is freed before returning.
Expected<std::vector<SockAddr>> lookup(const std::string& host, std::uint16_t port, int socktype) {
  SockAddr literal;
  if (literal_address(host, port, literal)) return std::vector<SockAddr>{literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno rather than in the gai_strerror code.
    const std::string why = rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc);
    return Error{"failed to lookup address information: " + why};
  }
  std::vector<SockAddr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SockAddr a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

// "1.2.3.4:80" or "[v6]:80" (a zone index allowed inside the brackets).
bool literal_socket_address(std::string_view text, SockAddr& out) {
  // Example: "[fe80::1%2]:53" gives an IPv6 address with scope id 2. A zone that is not a decimal
  // number rejects the whole text, and bracketed text must parse as IPv6.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto port = parse_unsigned(text.substr(colon + 1), UINT16_MAX);
  if (!port) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::string_view zone;
    if (const auto pct = host.find('%'); pct != std::string_view::npos) {
      zone = host.substr(pct + 1);
      host = host.substr(0, pct);
    }
    if (!literal_address(host, static_cast<std::uint16_t>(*port), out) || out.family() != AF_INET6)
      return false;
    if (!zone.empty()) {
      const auto scope = parse_unsigned(zone, UINT32_MAX);
      if (!scope) return false;
      reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_scope_id = static_cast<std::uint32_t>(*scope);
    }
    return true;
  }
  // Unbracketed text is accepted only as IPv4 without a colon, so "::1:5" falls through to the
  // resolver path in udp_connect.
  return literal_address(host, static_cast<std::uint16_t>(*port), out) && out.family() == AF_INET &&
         host.find(':') == std::string_view::npos;
}

}  // namespace

Expected<std::vector<SockAddr>> resolve_all(const std::string& host, std::uint16_t port) {
  return lookup(host, port, SOCK_STREAM);
}

// The first candidate in resolver order. An empty list is reported by host name.
Expected<SockAddr> resolve(const std::string& host, std::uint16_t port) {
  auto all = resolve_all(host, port);
  if (!all) return Error{all.error()};
  if (all->empty()) return Error{"cannot resolve " + host};
  return all->front();
}

// A literal address is used directly. Otherwise the text is split at its last colon and resolved
// for datagrams. On UDP, connect only fixes the default peer. The first address the kernel accepts
// wins; if none does, the error is the last failure's text.
Status udp_connect(const Socket& s, std::string_view text) {
  std::vector<SockAddr> candidates;
  SockAddr direct;
  if (literal_socket_address(text, direct)) {
    candidates.push_back(direct);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error{"invalid socket address"};
    const auto port = parse_unsigned(text.substr(colon + 1), UINT16_MAX);
    if (!port) return Error{"invalid port value"};
    auto found = lookup(std::string(text.substr(0, colon)), static_cast<std::uint16_t>(*port), SOCK_DGRAM);
    if (!found) return Error{found.error()};
    candidates = std::move(*found);
  }
  if (candidates.empty()) return Error{"could not resolve to any addresses"};
  std::string last;
  for (const SockAddr& a : candidates) {
    if (::connect(s.fd, a.get(), a.length) == 0) return ok_status();
    last = os_error_text(errno);
  }
  return Error{last};
}

Status post_outcome(std::string_view answer) {
  // Only the first ten bytes are compared, so any status after "HTTP/1.1 " that begins with 2 is
  // success.
  if (answer.substr(0, 10) == "HTTP/1.1 2") return ok_status();
  if (answer.empty()) return Error{"no response"};
  // Example: "HTTP/1.1 404 Not Found\r\n…" gives "HTTP/1.1 404 Not Found". An answer with no
  // newline is returned whole.
  std::string_view line = answer.substr(0, answer.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return Error{std::string(line)};
}

// Candidates are tried in resolver order with the system's connect time-out, and only the last
// failure's text is kept.
Status http_post_json(const std::string& host, std::uint16_t port, std::string_view path,
                      std::string_view body) {
  auto candidates = resolve_all(host, port);
  if (!candidates) return Error{candidates.error()};
  if (candidates->empty()) return Error{"could not resolve to any addresses"};
  Socket conn;
  std::string last;
  for (const SockAddr& a : *candidates) {
    auto c = connect_tcp(a);
    if (c) {
      conn = std::move(*c);
      break;
    }
    last = c.error();
  }
  if (!conn.valid()) return Error{last};

  // The whole exchange after connecting is bounded, so that a server that
  // accepts and then stays silent cannot hold the command forever.
  const auto deadline = Clock::now() + limits::post_io_timeout;
  (void)set_write_timeout(conn, limits::post_io_timeout);
  std::string request;
  request.reserve(160 + path.size() + host.size() + body.size());
  request.append("POST ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
  request.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  request.append(std::to_string(body.size())).append("\r\nConnection: close\r\n\r\n").append(body);
  // The body sits in the same buffer as the headers, so a single send_all writes the whole
  // request.
  if (auto sent = send_all(conn, request); !sent) return sent;
  // The answer is read until the server closes the connection or the deadline passes. An answer
  // that is not valid UTF-8 arrives empty and so reads as "no response".
  return post_outcome(read_answer_text(conn, deadline, limits::response_keep));
}

// Example: "{\"bytes\":12345,...}" gives 12345. A space or minus sign right after the colon gives
// nothing.
std::optional<std::uint64_t> upload_stat_from_answer(std::string_view answer) {
  static constexpr std::string_view marker = "\"bytes\":";
  const auto at = answer.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = answer.substr(at + marker.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  return parse_unsigned(rest.substr(0, digits));
}

// Every failure, whether in connecting, sending or parsing, collapses to nullopt.
std::optional<std::uint64_t> http_get_upload_stat(const SockAddr& addr, const std::string& host) {
  auto conn = connect_tcp(addr, limits::stat_connect_timeout);
  if (!conn) return std::nullopt;
  const auto deadline = Clock::now() + limits::stat_read_timeout;
  (void)set_write_timeout(*conn, limits::stat_read_timeout);
  const std::string request =
      "GET /upload/stat HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (!send_all(*conn, request)) return std::nullopt;
  return upload_stat_from_answer(read_answer_text(*conn, deadline, limits::response_keep));
}

// Each port from port to port + data_port_count − 1 is resolved and connected on its own. The
// upper bound check keeps port + i within 16 bits. Each probe connection closes as soon as its
// temporary Socket is destroyed.
std::vector<SockAddr> probe_data_ports(const std::string& host, std::uint16_t port) {
  std::vector<SockAddr> found;
  if (port > limits::highest_probed_main_port) return found;
  for (int i = 0; i < limits::data_port_count; ++i) {
    auto addr = resolve(host, static_cast<std::uint16_t>(port + i));
    if (!addr) continue;
    if (connect_tcp(*addr, limits::probe_connect_timeout)) found.push_back(*addr);
  }
  return found;
}

}  // namespace lm::client
