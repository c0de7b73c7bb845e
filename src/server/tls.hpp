#pragma once
// The local certificate authority, the TLS configuration and the HTTPS ports.

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lm::server {

namespace asio = boost::asio;

struct TlsConfig {
  std::shared_ptr<asio::ssl::context> context;  // chain [server, CA], ALPN h2 then http/1.1
  std::string ca_pem;
};

// Makes a fresh CA and server certificate in memory; the context is built on
// the blocking pool.
asio::awaitable<Expected<TlsConfig>> make_tls_config();

struct HttpsListener {
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port;
};

// The candidate list for the first HTTPS port: H, P+364, 8444, 9443, 4443,
// 7443, P+1363, 0, each once (first occurrence wins); sums above 65535 are
// left out.
std::vector<std::uint16_t> https_port_candidates(std::uint16_t https_port, std::uint16_t port);

// First HTTPS port from the candidate list (H, P+364, 8444, 9443, 4443, 7443,
// P+1363, 0); prints the "unavailable, using" line when it is not H.
std::optional<HttpsListener> bind_https_listener(asio::io_context& io, std::uint16_t https_port,
                                                 std::uint16_t port);

// The whole HTTPS set-up of start-up: the TLS config, then up to four
// listeners (F, then F+1..F+12). Prints the "(HTTPS disabled: ...)" lines;
// an empty listener list means HTTPS is off.
struct HttpsSetup {
  std::shared_ptr<asio::ssl::context> context;
  std::shared_ptr<const std::string> ca_pem;  // null when HTTPS is off
  std::vector<HttpsListener> listeners;
};
asio::awaitable<HttpsSetup> setup_https(asio::io_context& io, std::uint16_t https_port,
                                        std::uint16_t port);

}  // namespace lm::server
