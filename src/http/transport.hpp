#pragma once
// Internal to the HTTP platform: the two transports that a connection is
// handed to once the listener knows which protocol the client speaks, and the
// small text rules they share.

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace lm::http {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
using SharedHandler = std::shared_ptr<const Handler>;

// The HTTP/2 connection preface a client sends before anything else.
inline constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// HTTP/1.1 with keep-alive. `buf` holds the bytes already read from the
// client. Returns when the connection is done; the caller closes it.
asio::awaitable<void> run_http1(asio::ip::tcp::socket& s, boost::beast::flat_buffer& buf,
                                SharedHandler handler, asio::ip::tcp::endpoint peer);
asio::awaitable<void> run_http1(TlsStream& s, boost::beast::flat_buffer& buf,
                                SharedHandler handler, asio::ip::tcp::endpoint peer);

// HTTP/2; `received` holds the bytes already read (starting with the preface).
// Every stream's handler runs as its own coroutine on the executor of `s`,
// which must be a strand: the session state is only touched there.
asio::awaitable<void> run_http2(asio::ip::tcp::socket& s, std::string_view received,
                                SharedHandler handler, asio::ip::tcp::endpoint peer);
asio::awaitable<void> run_http2(TlsStream& s, std::string_view received, SharedHandler handler,
                                asio::ip::tcp::endpoint peer);

// Splits a request target into path and raw query. An absolute target
// ("http://host/p?q") keeps only its path and query.
struct Target {
  std::string path;
  std::string query;
};
Target split_target(std::string_view target);

// True for statuses whose answers never carry a body (1xx, 204, 304).
inline bool status_has_no_body(unsigned status) {
  return status < 200 || status == 204 || status == 304;
}

// Header fields that belong to the transport and are never copied from a
// handler's response: framing and connection management.
bool is_transport_header(std::string_view lower_name);

// Runs the handler; an exception becomes a plain 500 answer.
asio::awaitable<Response> call_handler(const Handler& handler, Request& req);

}  // namespace lm::http
