#pragma once
// Serving the route table on bound listeners: plain HTTP (HTTP/1.1, or HTTP/2
// for clients that open with the connection preface) and TLS (ALPN h2 or
// http/1.1).

#include "http/limits.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace lm::http {

// Accepts until the accept loop fails for good; returns that error. Refused,
// reset and aborted accepts are skipped; other failures (no free descriptor)
// wait one second and retry. Each connection runs in its own coroutine.
asio::awaitable<boost::system::error_code> serve_plain(asio::ip::tcp::acceptor acceptor,
                                                       Handler handler);

// The same over TLS; a handshake that fails or takes longer than
// `handshake_limit` (10 s) closes that connection only. After the handshake a
// client that opens with the HTTP/2 preface (it chose "h2" by ALPN) speaks
// HTTP/2, any other HTTP/1.1.
asio::awaitable<boost::system::error_code> serve_tls(
    asio::ip::tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls, Handler handler,
    std::chrono::steady_clock::duration handshake_limit = tls_handshake_limit);

// Installs the ALPN choice on a server context: "h2" when the client offers
// it, else "http/1.1"; a client that offers neither gets no ALPN answer.
void install_alpn(asio::ssl::context& tls);

// Reads a whole request body, up to `limit` bytes.
struct BufferedBody {
  std::string data;
  bool too_large = false;  // more than `limit` bytes were sent
  bool failed = false;     // the connection broke before the end
};
asio::awaitable<BufferedBody> buffer_body(Request& req, std::size_t limit);

}  // namespace lm::http
