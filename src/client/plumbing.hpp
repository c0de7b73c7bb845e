#pragma once
// The small network operations shared by `test` and `udp-loss`: the server
// address text, name resolution, UDP connect, a hand-written HTTP/1.1 JSON
// POST, the server's upload counter and the data-port probe.

#include "client/net.hpp"
#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lm::client {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port", split at the last colon; the host is kept verbatim (it may be
// empty or an IPv6 address without brackets). Errors: "expected IP:PORT",
// "bad port".
Expected<HostPort> split_host_port(std::string_view text);

// Every candidate address of (host, port): the literal address itself, or
// what the system resolver returns, in its order.
Expected<std::vector<SockAddr>> resolve_all(const std::string& host, std::uint16_t port);
// The first candidate; "cannot resolve {host}" when there is none.
Expected<SockAddr> resolve(const std::string& host, std::uint16_t port);

// Connects a UDP socket to a "host:port" text ("1.2.3.4:5", "[::1]:5" or a
// name with a port), trying each resolved address in turn.
Status udp_connect(const Socket& s, std::string_view text);

// POSTs `body` as JSON on a fresh connection with "Connection: close";
// success only for an "HTTP/1.1 2xx" status line. Otherwise the error is
// the answer's first line, or "no response".
Status http_post_json(const std::string& host, std::uint16_t port, std::string_view path,
                      std::string_view body);

// The server's upload byte counter read from GET /upload/stat on `addr`
// (the main port); nothing on any failure.
std::optional<std::uint64_t> http_get_upload_stat(const SockAddr& addr, const std::string& host);

// The upload counter found in an answer text: the digits right after the
// first "\"bytes\":".
std::optional<std::uint64_t> upload_stat_from_answer(std::string_view answer);

// The judgement of a POST answer: success, or the error text.
Status post_outcome(std::string_view answer);

// The main port and the three after it that accept a TCP connection within
// the probe time-out, in ascending order; empty for a main port above 65,531.
std::vector<SockAddr> probe_data_ports(const std::string& host, std::uint16_t port);

}  // namespace lm::client
