// Accept loops and the start of every connection: (TLS handshake,) protocol
// detection by the HTTP/2 preface, then HTTP/1.1 or HTTP/2. Each connection
// runs in its own coroutine on a strand of its own.

#include "http/limits.hpp"
#include "http/server.hpp"
#include "http/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>

namespace lm::http {

namespace {

namespace beast = boost::beast;
using boost::system::error_code;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The client gave up between connecting and our accept: nothing to wait for.
bool skip_at_once(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// The listening socket itself is closed or broken: waiting will not help.
bool acceptor_unusable(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument || ec == asio::error::not_socket;
}

template <class OnConnection>
asio::awaitable<error_code> accept_loop(tcp::acceptor& acceptor, OnConnection on_connection) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    if (!acceptor.is_open()) co_return asio::error::bad_descriptor;
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (!ec) {
      on_connection(std::move(socket));
      continue;
    }
    if (skip_at_once(ec)) continue;
    if (acceptor_unusable(ec)) co_return ec;
    // Out of descriptors or memory, or a network error the kernel passed on:
    // try again a little later instead of spinning.
    pause.expires_after(accept_retry_pause);
    co_await pause.async_wait(use_tuple);
  }
}

enum class Protocol { http1, http2, none };

// Reads until the first bytes either are the HTTP/2 preface or cannot be.
// The bytes read stay in `buf` for the protocol that follows.
template <class S>
asio::awaitable<Protocol> detect(S& s, beast::flat_buffer& buf) {
  for (;;) {
    std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    std::size_t n = std::min(have.size(), h2_preface.size());
    if (have.substr(0, n) != h2_preface.substr(0, n)) co_return Protocol::http1;
    if (n == h2_preface.size()) co_return Protocol::http2;
    auto [ec, got] = co_await s.async_read_some(buf.prepare(head_read_bytes), use_tuple);
    if (ec) co_return Protocol::none;
    buf.commit(got);
  }
}

template <class S>
asio::awaitable<void> speak_http(S& s, SharedHandler handler, tcp::endpoint peer) {
  beast::flat_buffer buf;
  switch (co_await detect(s, buf)) {
    case Protocol::http2: {
      std::string_view received(static_cast<const char*>(buf.data().data()), buf.size());
      co_await run_http2(s, received, std::move(handler), peer);
      break;
    }
    case Protocol::http1:
      co_await run_http1(s, buf, std::move(handler), peer);
      break;
    case Protocol::none:
      break;
  }
}

asio::awaitable<void> plain_connection(tcp::socket socket, SharedHandler handler) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  co_await speak_http(socket, std::move(handler), peer);
  socket.close(ec);
}

asio::awaitable<void> tls_connection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                     SharedHandler handler, std::chrono::steady_clock::duration limit) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  auto stream = std::make_shared<TlsStream>(std::move(socket), *tls);

  // The time limit closes the socket under a stalled handshake. Timer and
  // handshake complete on the same strand; `finished` tells a late timer
  // that the connection is no longer its business.
  auto finished = std::make_shared<bool>(false);
  asio::steady_timer timer(stream->get_executor(), limit);
  timer.async_wait([weak = std::weak_ptr<TlsStream>(stream), finished](error_code e) {
    if (e || *finished) return;
    if (auto s = weak.lock()) {
      error_code ignored;
      s->next_layer().close(ignored);
    }
  });
  auto [hs] = co_await stream->async_handshake(asio::ssl::stream_base::server, use_tuple);
  *finished = true;
  timer.cancel();
  if (hs || !stream->next_layer().is_open()) {
    stream->next_layer().close(ec);
    co_return;
  }
  co_await speak_http(*stream, std::move(handler), peer);
  stream->next_layer().close(ec);
}

}  // namespace

asio::awaitable<error_code> serve_plain(tcp::acceptor acceptor, Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  co_return co_await accept_loop(acceptor, [&shared](tcp::socket socket) {
    auto ex = socket.get_executor();
    asio::co_spawn(ex, plain_connection(std::move(socket), shared), asio::detached);
  });
}

asio::awaitable<error_code> serve_tls(tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls,
                                      Handler handler, std::chrono::steady_clock::duration handshake_limit) {
  error_code ignored;
  acceptor.non_blocking(true, ignored);
  auto shared = std::make_shared<const Handler>(std::move(handler));
  co_return co_await accept_loop(acceptor, [&](tcp::socket socket) {
    auto ex = socket.get_executor();
    asio::co_spawn(ex, tls_connection(std::move(socket), tls, shared, handshake_limit), asio::detached);
  });
}

}  // namespace lm::http
