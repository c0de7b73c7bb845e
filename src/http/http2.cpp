// HTTP/2 over a plain or TLS stream, with nghttp2 as the protocol engine.
//
// Three kinds of coroutine share one connection, all on its strand: the
// reader feeds received bytes to the session, the writer sends what the
// session produces, and every request stream runs its handler in a coroutine
// of its own. Request bodies are queued per stream as DATA arrives and handed
// to the handler piece by piece; the flow-control window is given back as the
// handler takes each piece. Answer bodies go out through nghttp2's no-copy
// path: the writer gathers frame headers and views of the handler's buffers
// into one vectored write, and a stream's body source is asked for its next
// view only when the write that used the previous one has finished.

#include "http/limits.hpp"
#include "http/transport.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace lm::http {

namespace {

using boost::system::error_code;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Wakes one coroutine that waits on the connection's strand. A notification
// that comes while nobody waits is kept for the next wait.
struct Signal {
  explicit Signal(const asio::any_io_executor& ex)
      : timer(ex, asio::steady_timer::time_point::max()) {}
  void notify() {
    raised = true;
    timer.cancel();
  }
  asio::awaitable<void> wait() {
    if (!raised) co_await timer.async_wait(use_tuple);
    raised = false;
  }
  asio::steady_timer timer;
  bool raised = false;
};

struct Stream {
  Stream(std::int32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), body_wake(ex) {}

  std::int32_t id;
  Request req;
  std::string authority;
  std::size_t head_bytes = 0;

  // Request body.
  bool body_done = false;    // END_STREAM received
  bool body_failed = false;  // reset, or the connection went, before the end
  bool closed = false;       // the session has closed the stream
  bool answered = false;     // the handler has returned: body bytes are dropped
  bool answer_sent = false;  // our END_STREAM is out
  bool reset_sent = false;
  std::uint64_t dropped = 0;  // body bytes dropped after the handler returned
  std::string pending;       // received, not yet handed to the handler
  std::string delivered;     // the piece the handler holds
  Signal body_wake;

  // Answer body.
  Response res;
  std::uint64_t length = 0;  // bytes promised by content-length
  std::uint64_t sent = 0;
  bool string_given = false;
  const std::uint8_t* view_ptr = nullptr;
  std::size_t view_left = 0;
  std::uint64_t view_batch = 0;  // the write batch that last used the current view
  const std::uint8_t* slice = nullptr;  // payload of the DATA frame being packed
};

struct Core {
  Core(const asio::any_io_executor& executor, SharedHandler h, tcp::endpoint p)
      : ex(executor), handler(std::move(h)), peer(p), writer_wake(executor) {}
  ~Core() {
    if (ng) nghttp2_session_del(ng);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Stream* find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  asio::any_io_executor ex;
  SharedHandler handler;
  tcp::endpoint peer;
  nghttp2_session* ng = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams;
  std::vector<std::shared_ptr<Stream>> ready;    // heads complete, handler not started
  std::vector<std::shared_ptr<Stream>> retired;  // closed; a write may still use their views
  std::vector<std::int32_t> deferred;            // wait for the current write to finish
  Signal writer_wake;
  bool closed = false;

  // The write being built: copied frame bytes in `out`, payload by reference.
  struct Segment {
    const std::uint8_t* external;  // null: bytes of `out` from `offset`
    std::size_t offset;
    std::size_t size;
  };
  std::uint64_t batch_id = 1;
  std::string out;
  std::vector<Segment> segments;
  std::size_t batch_bytes = 0;
  std::vector<asio::const_buffer> iov;
  std::string flat;  // TLS: the batch in one piece (see write_batch)
};

Core& core_of(void* user) { return *static_cast<Core*>(user); }

void append_copy(Core& c, const std::uint8_t* p, std::size_t n) {
  if (!c.segments.empty() && !c.segments.back().external &&
      c.segments.back().offset + c.segments.back().size == c.out.size()) {
    c.segments.back().size += n;
  } else {
    c.segments.push_back({nullptr, c.out.size(), n});
  }
  c.out.append(reinterpret_cast<const char*>(p), n);
  c.batch_bytes += n;
}

void append_view(Core& c, const std::uint8_t* p, std::size_t n) {
  c.segments.push_back({p, 0, n});
  c.batch_bytes += n;
}

// Marks the connection as gone and wakes everybody who waits on it.
void mark_closed(Core& c) {
  if (c.closed) return;
  c.closed = true;
  c.writer_wake.notify();
  for (auto& [id, s] : c.streams) {
    if (!s->body_done) s->body_failed = true;
    s->body_wake.notify();
  }
}

// ---- nghttp2 callbacks (all run inside mem_recv / mem_send on the strand)

asio::awaitable<BodyChunk> read_body(Core& c, Stream& s);

// The answer is complete while the request body still comes. A short rest
// is dropped as it arrives (some clients, curl among them, take a reset
// right after the answer for a failure); a long one is stopped with
// RST_STREAM(NO_ERROR), as HTTP/2 provides for this case.
void stop_unwanted_body(nghttp2_session* ng, Stream& s) {
  if (s.answer_sent && !s.body_done && !s.reset_sent && s.dropped > drain_limit_bytes) {
    s.reset_sent = true;
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
  }
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Core& c = core_of(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>(frame->hd.stream_id, c.ex);
  s->req.peer = c.peer;
  s->req.body = [core = &c, st = s.get()] { return read_body(*core, *st); };
  c.streams[frame->hd.stream_id] = std::move(s);
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  Core& c = core_of(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* s = c.find(frame->hd.stream_id);
  if (!s) return 0;
  s->head_bytes += namelen + valuelen + 32;  // the HPACK entry size
  if (s->head_bytes > head_limit_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n.starts_with(':')) {
    if (n == ":method") {
      s->req.method = std::string(v);
    } else if (n == ":path") {
      Target t = split_target(v);
      s->req.path = std::move(t.path);
      s->req.query = std::move(t.query);
    } else if (n == ":authority") {
      s->authority = std::string(v);
    }
    return 0;
  }
  s->req.headers.emplace_back(std::string(n), std::string(v));  // HTTP/2 names are lower case
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Core& c = core_of(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = c.find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    // Handlers see the authority as the "host" header, as over HTTP/1.1.
    if (!s->authority.empty() && !s->req.header("host"))
      s->req.headers.emplace_back("host", std::move(s->authority));
    c.ready.push_back(c.streams[s->id]);
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->body_done = true;
    s->body_wake.notify();
  }
  return 0;
}

int on_data_chunk_recv(nghttp2_session* ng, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t len, void* user) {
  Core& c = core_of(user);
  Stream* s = c.find(stream_id);
  if (!s || s->answered) {
    nghttp2_session_consume(ng, stream_id, len);  // nobody reads it: give the window back
    if (s) {
      s->dropped += len;
      stop_unwanted_body(ng, *s);
    }
    return 0;
  }
  s->pending.append(reinterpret_cast<const char*>(data), len);
  s->body_wake.notify();
  return 0;
}

int on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  Core& c = core_of(user);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  Stream* s = c.find(frame->hd.stream_id);
  if (!s) return 0;
  s->answer_sent = true;
  stop_unwanted_body(ng, *s);
  return 0;
}

int on_stream_close(nghttp2_session* ng, std::int32_t stream_id, std::uint32_t, void* user) {
  Core& c = core_of(user);
  auto it = c.streams.find(stream_id);
  if (it == c.streams.end()) return 0;
  std::shared_ptr<Stream> s = std::move(it->second);
  c.streams.erase(it);
  s->closed = true;
  if (!s->body_done) s->body_failed = true;
  if (!s->pending.empty()) {  // never handed out: return it to the connection window
    nghttp2_session_consume_connection(ng, s->pending.size());
    s->pending.clear();
  }
  s->body_wake.notify();
  c.retired.push_back(std::move(s));
  return 0;
}

std::optional<asio::const_buffer> next_view(Stream& s) {
  if (s.res.stream) return s.res.stream();
  if (s.string_given) return std::nullopt;
  s.string_given = true;
  return asio::buffer(s.res.body);
}

// Decides the payload of the next DATA frame of a stream without copying it.
ssize_t on_data_read(nghttp2_session*, std::int32_t stream_id, std::uint8_t*, std::size_t length,
                     std::uint32_t* flags, nghttp2_data_source*, void* user) {
  Core& c = core_of(user);
  Stream* s = c.find(stream_id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (s->view_left == 0) {
    // The source may reuse the memory of its previous view once asked for
    // the next one; that view may still be part of the write being built.
    if (s->view_batch == c.batch_id) {
      c.deferred.push_back(stream_id);
      return NGHTTP2_ERR_DEFERRED;
    }
    for (;;) {
      std::optional<asio::const_buffer> v = next_view(*s);
      if (!v) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // shorter than promised: reset
      if (v->size() == 0) continue;
      s->view_ptr = static_cast<const std::uint8_t*>(v->data());
      s->view_left = static_cast<std::size_t>(std::min<std::uint64_t>(v->size(), s->length - s->sent));
      break;
    }
  }
  std::size_t n = std::min(length, s->view_left);
  s->slice = s->view_ptr;
  s->view_ptr += n;
  s->view_left -= n;
  s->sent += n;
  s->view_batch = c.batch_id;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (s->sent == s->length) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int on_send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                 nghttp2_data_source*, void* user) {
  Core& c = core_of(user);
  Stream* s = c.find(frame->hd.stream_id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  append_copy(c, framehd, 9);
  static constexpr std::uint8_t zeros[256] = {};
  const std::size_t padlen = frame->data.padlen;
  if (padlen > 0) {
    std::uint8_t pad_length = static_cast<std::uint8_t>(padlen - 1);
    append_copy(c, &pad_length, 1);
  }
  append_view(c, s->slice, length);
  if (padlen > 1) append_copy(c, zeros, padlen - 1);
  return c.batch_bytes >= h2_write_batch_bytes ? NGHTTP2_ERR_PAUSE : 0;
}

// ---- streams

asio::awaitable<BodyChunk> read_body(Core& c, Stream& s) {
  for (;;) {
    if (!s.pending.empty()) {
      s.delivered.clear();
      std::swap(s.pending, s.delivered);  // both keep their capacity: no allocation per piece
      if (!c.closed) {
        nghttp2_session_consume(c.ng, s.id, s.delivered.size());
        c.writer_wake.notify();  // a window update may be due
      }
      co_return BodyChunk{s.delivered, false, false};
    }
    if (s.body_done) co_return BodyChunk{{}, true, false};
    if (s.body_failed || c.closed) co_return BodyChunk{{}, false, true};
    co_await s.body_wake.wait();
  }
}

nghttp2_nv header_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

void submit_answer(Core& c, Stream& s, Response res, bool head_only) {
  s.res = std::move(res);
  const bool no_body = status_has_no_body(s.res.status);
  s.length = no_body ? 0 : s.res.stream ? s.res.stream_length : s.res.body.size();
  const std::string status = std::to_string(s.res.status);
  const std::string length = std::to_string(s.length);
  std::vector<nghttp2_nv> nv;
  nv.reserve(s.res.headers.size() + 2);
  nv.push_back(header_nv(":status", status));
  for (const auto& [name, value] : s.res.headers)
    if (!is_transport_header(name)) nv.push_back(header_nv(name, value));
  if (!no_body) nv.push_back(header_nv("content-length", length));
  nghttp2_data_provider provider{};
  provider.read_callback = on_data_read;
  const bool with_data = !head_only && s.length > 0;
  // nghttp2 copies the header fields.
  if (nghttp2_submit_response(c.ng, s.id, nv.data(), nv.size(), with_data ? &provider : nullptr) != 0)
    nghttp2_submit_rst_stream(c.ng, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
}

asio::awaitable<void> run_stream(std::shared_ptr<Core> c, std::shared_ptr<Stream> s) {
  const bool head_only = s->req.method == "HEAD";
  Response res = co_await call_handler(*c->handler, s->req);
  if (c->closed || s->closed) co_return;
  s->answered = true;
  if (!s->pending.empty()) {
    nghttp2_session_consume(c->ng, s->id, s->pending.size());
    s->dropped += s->pending.size();
    s->pending.clear();
  }
  submit_answer(*c, *s, std::move(res), head_only);
  c->writer_wake.notify();
}

// Feeds received bytes to the session and starts the handlers of the
// requests they completed. False when the connection must stop reading.
bool feed(const std::shared_ptr<Core>& c, const std::uint8_t* data, std::size_t size) {
  ssize_t rv = nghttp2_session_mem_recv(c->ng, data, size);
  for (auto& s : c->ready) asio::co_spawn(c->ex, run_stream(c, std::move(s)), asio::detached);
  c->ready.clear();
  if (rv < 0) {
    // Not HTTP/2 or a broken frame: say GOAWAY; the writer closes after it.
    nghttp2_session_terminate_session(c->ng, NGHTTP2_PROTOCOL_ERROR);
    c->writer_wake.notify();
    return false;
  }
  c->writer_wake.notify();
  return nghttp2_session_want_read(c->ng) != 0;
}

// Collects what the session wants to send into one batch; false on a fatal
// session error.
bool build_batch(Core& c) {
  c.retired.clear();  // no write is in flight now
  c.out.clear();
  c.segments.clear();
  c.batch_bytes = 0;
  while (c.batch_bytes < h2_write_batch_bytes) {
    const std::uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(c.ng, &p);
    if (n < 0) return false;
    if (n == 0) break;
    append_copy(c, p, static_cast<std::size_t>(n));
  }
  c.iov.clear();
  for (const auto& seg : c.segments)
    c.iov.push_back(seg.external ? asio::const_buffer(seg.external, seg.size)
                                 : asio::const_buffer(c.out.data() + seg.offset, seg.size));
  return true;
}

void after_write(Core& c) {
  ++c.batch_id;
  for (std::int32_t id : c.deferred) nghttp2_session_resume_data(c.ng, id);
  c.deferred.clear();
  c.retired.clear();
}

// Plain TCP takes the batch as one gathered write. TLS would make a record of
// every buffer, so there the batch is joined first (TLS copies it anyway).
asio::awaitable<error_code> write_batch(Core& c, tcp::socket& s) {
  auto [ec, n] = co_await asio::async_write(s, c.iov, use_tuple);
  co_return ec;
}

asio::awaitable<error_code> write_batch(Core& c, TlsStream& s) {
  c.flat.clear();
  for (const auto& b : c.iov) c.flat.append(static_cast<const char*>(b.data()), b.size());
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(c.flat), use_tuple);
  co_return ec;
}

template <class S>
void finish(Core& c, S& s) {
  mark_closed(c);
  error_code ignored;
  s.lowest_layer().close(ignored);
}

template <class S>
asio::awaitable<void> read_loop(std::shared_ptr<Core> c, S& s, std::string_view received) {
  if (!feed(c, reinterpret_cast<const std::uint8_t*>(received.data()), received.size())) co_return;
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(h2_read_bytes);
  while (!c->closed) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.get(), h2_read_bytes), use_tuple);
    if (c->closed) co_return;
    if (ec) {
      finish(*c, s);
      co_return;
    }
    if (!feed(c, buf.get(), n)) co_return;
  }
}

template <class S>
asio::awaitable<void> write_loop(std::shared_ptr<Core> c, S& s) {
  while (!c->closed) {
    if (!build_batch(*c)) {
      finish(*c, s);
      co_return;
    }
    if (c->segments.empty()) {
      if (!nghttp2_session_want_read(c->ng) && !nghttp2_session_want_write(c->ng)) {
        finish(*c, s);  // GOAWAY exchanged and every stream done
        co_return;
      }
      co_await c->writer_wake.wait();
      continue;
    }
    error_code ec = co_await write_batch(*c, s);
    if (ec || c->closed) {
      finish(*c, s);
      co_return;
    }
    after_write(*c);
  }
}

bool start_session(Core& c) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(cbs, on_send_data);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // Windows are given back as handlers take the bytes (read_body).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&c.ng, cbs, &c, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, h2_max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(h2_stream_window_bytes)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, h2_max_frame_bytes},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, head_limit_bytes},
  };
  if (nghttp2_submit_settings(c.ng, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(c.ng, NGHTTP2_FLAG_NONE, 0, h2_connection_window_bytes) == 0;
}

template <class S>
asio::awaitable<void> run(S& s, std::string_view received, SharedHandler handler, tcp::endpoint peer) {
  auto c = std::make_shared<Core>(s.get_executor(), std::move(handler), peer);
  if (!start_session(*c)) co_return;
  using namespace asio::experimental::awaitable_operators;
  co_await (read_loop(c, s, received) && write_loop(c, s));
  mark_closed(*c);  // handlers still running see the connection gone
}

}  // namespace

asio::awaitable<void> run_http2(tcp::socket& s, std::string_view received, SharedHandler handler,
                                tcp::endpoint peer) {
  return run(s, received, std::move(handler), peer);
}

asio::awaitable<void> run_http2(TlsStream& s, std::string_view received, SharedHandler handler,
                                tcp::endpoint peer) {
  return run(s, received, std::move(handler), peer);
}

}  // namespace lm::http
