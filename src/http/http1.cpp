// HTTP/1.1 with keep-alive over a plain or TLS stream. Beast parses request
// heads (and chunked bodies); bodies with a declared length are read straight
// from the socket into one reused piece buffer, so uploads cost one large read
// per piece and no copy. Answers are written by hand: the head, then the body
// or the views of a streamed body, one write each.

#include "http/limits.hpp"
#include "http/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace lm::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

tcp::socket& raw_socket(tcp::socket& s) { return s; }
tcp::socket& raw_socket(TlsStream& s) { return s.next_layer(); }

template <class S>
struct Conn {
  S& s;
  beast::flat_buffer& buf;  // bytes read from the client and not yet used
  SharedHandler handler;
  tcp::endpoint peer;
  std::unique_ptr<char[]> piece;  // request-body piece buffer, made on first use
  std::string head;               // answer head, reused between requests
};

enum class BodyMode { none, length, chunked };

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The state of one request body while the handler pulls it.
template <class S>
struct Body {
  Conn<S>& c;
  Parser& parser;
  BodyMode mode = BodyMode::none;
  std::uint64_t remaining = 0;  // declared length not yet handed out
  std::size_t held = 0;         // bytes of c.buf handed out, dropped on the next call
  bool done = false;
  bool failed = false;
  bool expect_continue = false;  // the client waits for "100 Continue" before sending
  bool continue_sent = false;
};

constexpr BodyChunk chunk_done() { return BodyChunk{{}, true, false}; }
constexpr BodyChunk chunk_failed() { return BodyChunk{{}, false, true}; }

template <class S>
void release_held(Body<S>& b) {
  if (b.held) {
    b.c.buf.consume(b.held);
    b.held = 0;
  }
  if (b.mode == BodyMode::none || (b.mode == BodyMode::length && b.remaining == 0) ||
      (b.mode == BodyMode::chunked && b.parser.is_done()))
    b.done = true;
}

template <class S>
asio::awaitable<BodyChunk> read_piece(Body<S>& b) {
  Conn<S>& c = b.c;
  release_held(b);
  if (b.failed) co_return chunk_failed();
  if (b.done) co_return chunk_done();
  if (b.expect_continue && !b.continue_sent) {
    b.continue_sent = true;
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(c.s, asio::buffer(go_on), use_tuple);
    if (ec) {
      b.failed = true;
      co_return chunk_failed();
    }
  }
  if (!c.piece) c.piece = std::make_unique_for_overwrite<char[]>(body_piece_bytes);

  if (b.mode == BodyMode::length) {
    if (c.buf.size() > 0) {  // bytes that arrived together with the head
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(c.buf.size(), b.remaining));
      b.held = n;
      b.remaining -= n;
      co_return BodyChunk{std::string_view(static_cast<const char*>(c.buf.data().data()), n)};
    }
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(b.remaining, body_piece_bytes));
    auto [ec, n] = co_await c.s.async_read_some(asio::buffer(c.piece.get(), want), use_tuple);
    if (ec) {
      b.failed = true;
      co_return chunk_failed();
    }
    b.remaining -= n;
    co_return BodyChunk{std::string_view(c.piece.get(), n)};
  }

  // Chunked: the parser strips the framing into the piece buffer.
  for (;;) {
    if (b.parser.is_done()) {
      b.done = true;
      co_return chunk_done();
    }
    auto& body = b.parser.get().body();
    body.data = c.piece.get();
    body.size = body_piece_bytes;
    auto [ec, n] = co_await bhttp::async_read_some(c.s, c.buf, b.parser, use_tuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      b.failed = true;
      co_return chunk_failed();
    }
    std::size_t got = body_piece_bytes - body.size;
    if (got) co_return BodyChunk{std::string_view(c.piece.get(), got)};
  }
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view reason_text(unsigned status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return r.starts_with('<') ? std::string_view() : std::string_view(r.data(), r.size());
}

// Stops sending, then reads and drops what the client still sends for a short
// while, so that our answer is not lost to a reset when we close.
template <class S>
asio::awaitable<void> linger_close(Conn<S>& c) {
  tcp::socket& sock = raw_socket(c.s);
  error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(sock.get_executor(), linger_limit);
  timer.async_wait([&sock](error_code ec) {
    error_code ignored2;
    if (!ec) sock.cancel(ignored2);
  });
  if (!c.piece) c.piece = std::make_unique_for_overwrite<char[]>(body_piece_bytes);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(c.piece.get(), body_piece_bytes), use_tuple);
    if (ec) break;
  }
  timer.cancel();
}

template <class S>
asio::awaitable<void> reject_malformed(Conn<S>& c, const error_code& why) {
  std::string body = "Bad Request: " + why.message();
  c.head = "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
  std::array<asio::const_buffer, 2> bufs{asio::buffer(c.head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(c.s, bufs, use_tuple);
  if (!ec) co_await linger_close(c);
}

// Writes the answer; false when the connection cannot go on.
template <class S>
asio::awaitable<bool> write_response(Conn<S>& c, Response& res, bool keep_alive, unsigned version,
                                     bool head_only) {
  const bool no_body = status_has_no_body(res.status);
  const std::uint64_t length = no_body ? 0 : res.stream ? res.stream_length : res.body.size();

  std::string& h = c.head;
  h.clear();
  h += "HTTP/1.1 ";
  h += std::to_string(res.status);
  h += ' ';
  h += reason_text(res.status);
  h += "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (is_transport_header(name)) continue;
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  }
  if (!no_body) {
    h += "content-length: ";
    h += std::to_string(length);
    h += "\r\n";
  }
  if (!keep_alive && version == 11) h += "connection: close\r\n";
  if (keep_alive && version == 10) h += "connection: keep-alive\r\n";
  h += "\r\n";

  if (head_only || length == 0) {
    auto [ec, n] = co_await asio::async_write(c.s, asio::buffer(h), use_tuple);
    co_return !ec;
  }
  if (!res.stream) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(h), asio::buffer(res.body)};
    auto [ec, n] = co_await asio::async_write(c.s, bufs, use_tuple);
    co_return !ec;
  }
  // Streamed: pull one view at a time, only once the previous one is written.
  std::uint64_t left = length;
  bool first = true;
  while (left > 0) {
    std::optional<asio::const_buffer> view = res.stream();
    if (!view) co_return false;  // the source ended early: the promised length cannot be kept
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(view->size(), left));
    if (n == 0) continue;
    std::array<asio::const_buffer, 2> bufs{first ? asio::buffer(h) : asio::const_buffer(),
                                           asio::const_buffer(view->data(), n)};
    auto [ec, written] = co_await asio::async_write(c.s, bufs, use_tuple);
    if (ec) co_return false;
    first = false;
    left -= n;
  }
  co_return true;
}

// Reads and drops what the handler left of the body; false when that was
// more than we are willing to read or the client broke off.
template <class S>
asio::awaitable<bool> drain_body(Body<S>& b) {
  std::uint64_t dropped = 0;
  for (;;) {
    BodyChunk c = co_await read_piece(b);
    if (c.failed) co_return false;
    if (c.done) co_return true;
    dropped += c.data.size();
    if (dropped > drain_limit_bytes) co_return false;
  }
}

template <class S>
asio::awaitable<void> serve(Conn<S>& c) {
  for (;;) {
    Parser parser;
    parser.header_limit(head_limit_bytes);
    parser.body_limit(boost::none);  // bodies stream; limits are the handlers' business

    auto [ec, n] = co_await bhttp::async_read_header(c.s, c.buf, parser, use_tuple);
    if (ec) {
      if (is_parse_error(ec)) co_await reject_malformed(c, ec);
      co_return;
    }
    auto& msg = parser.get();
    const unsigned version = msg.version();
    if (version != 10 && version != 11) {
      co_await reject_malformed(c, bhttp::make_error_code(bhttp::error::bad_version));
      co_return;
    }

    Request req;
    req.method = std::string(msg.method_string());
    Target target = split_target(msg.target());
    req.path = std::move(target.path);
    req.query = std::move(target.query);
    req.headers.reserve(16);
    for (const auto& field : msg) req.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    req.peer = c.peer;

    Body<S> body{c, parser};
    if (parser.chunked()) {
      body.mode = BodyMode::chunked;
    } else if (auto len = parser.content_length(); len && *len > 0) {
      body.mode = BodyMode::length;
      body.remaining = *len;
    }
    if (body.mode != BodyMode::none) {
      const std::string* expect = req.header("expect");
      body.expect_continue = expect && iequals(*expect, "100-continue");
    }
    req.body = [&body] { return read_piece(body); };

    bool keep_alive = parser.keep_alive();
    const bool head_only = msg.method() == bhttp::verb::head;

    Response res = co_await call_handler(*c.handler, req);

    release_held(body);
    bool drain = false;
    bool linger = false;
    if (body.failed) {
      keep_alive = false;
    } else if (!body.done) {
      if (body.expect_continue && !body.continue_sent) {
        // The client holds the body back until we say so; we never will.
        // It may still send after its own wait, so we linger before closing.
        keep_alive = false;
        linger = true;
      } else if (body.mode == BodyMode::length && body.remaining > drain_limit_bytes) {
        keep_alive = false;
        linger = true;
      } else if (keep_alive) {
        drain = true;
      } else {
        linger = true;
      }
    }

    if (!co_await write_response(c, res, keep_alive, version, head_only)) co_return;
    res = Response();  // a streamed body's memory goes now, not at the next request

    if (drain && !co_await drain_body(body)) {
      co_await linger_close(c);
      co_return;
    }
    if (linger) {
      co_await linger_close(c);
      co_return;
    }
    if (!keep_alive) co_return;
  }
}

template <class S>
asio::awaitable<void> run(S& s, beast::flat_buffer& buf, SharedHandler handler, tcp::endpoint peer) {
  Conn<S> c{s, buf, std::move(handler), peer, nullptr, {}};
  co_await serve(c);
}

}  // namespace

asio::awaitable<void> run_http1(tcp::socket& s, beast::flat_buffer& buf, SharedHandler handler,
                                tcp::endpoint peer) {
  return run(s, buf, std::move(handler), peer);
}

asio::awaitable<void> run_http1(TlsStream& s, beast::flat_buffer& buf, SharedHandler handler,
                                tcp::endpoint peer) {
  return run(s, buf, std::move(handler), peer);
}

}  // namespace lm::http
