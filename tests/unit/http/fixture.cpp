/*
 * Test server and clients for the HTTP tests. TestServer listens on a loopback port chosen by the
 * system and serves test_routes over plain HTTP or TLS on two threads, counting uploads and
 * gathered requests in a shared Seen. RawConn speaks raw bytes over a blocking socket and parses
 * HTTP/1.1 answers, curl runs one libcurl transfer described by a Call into a Reply, and
 * h2c_get_many sends many HTTP/2 requests at once on one cleartext connection. Downloads from
 * /stream and generated uploads both use the byte pattern where byte k is k mod 256, which on_body
 * can check without storing the body.
 */
#include "fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace lmtest {

using lm::http::Request;
using lm::http::Response;
using asio::ip::tcp;

namespace {

// 256 KiB is a multiple of 256, so repeating the /stream buffer keeps the k mod 256 pattern
// unbroken across pieces.
constexpr std::size_t piece = 256 * 1024;

// Finds "key=" anywhere in the raw query and parses the digits after it; an absent key gives 0,
// and a value without leading digits makes stoull throw.
std::uint64_t query_number(const std::string& query, std::string_view key) {
  auto at = query.find(std::string(key) + "=");
  if (at == std::string::npos) return 0;
  return std::stoull(query.substr(at + key.size() + 1));
}

// The unsigned char cast keeps tolower defined for bytes above 127; header names are lowered so
// lookups ignore case.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

lm::http::Handler test_routes(std::shared_ptr<Seen> seen) {
  return [seen](Request& req) -> asio::awaitable<Response> {
    if (req.path == "/hello") co_return Response::text(200, "hello");
    if (req.path == "/nocontent") co_return Response::empty(204);
    if (req.path == "/echo") {
      // header gives null when the header is absent, and the echo prints "-" for it.
      const std::string* x = req.header("x-test");
      const std::string* host = req.header("host");
      co_return Response::text(200, req.method + "\n" + req.path + "\n" + req.query + "\n" +
                                        (x ? *x : "-") + "\n" + (host ? *host : "-") + "\n" +
                                        req.peer.address().to_string() + ":" +
                                        std::to_string(req.peer.port()));
    }
    if (req.path == "/count") {
      // Each chunk is added both to the answer's total and to the shared upload_bytes, so bytes
      // that arrived before a failed read stay counted in Seen.
      std::uint64_t total = 0;
      for (;;) {
        lm::http::BodyChunk c = co_await req.body();
        if (c.failed) {
          seen->uploads_failed++;
          break;
        }
        total += c.data.size();
        seen->upload_bytes += c.data.size();
        if (c.done) break;
      }
      co_return Response::text(200, std::to_string(total));
    }
    if (req.path == "/buffer") {
      // too_large is tested before failed, so an oversized body gets 413 rather than 400.
      lm::http::BufferedBody b = co_await lm::http::buffer_body(req, 2 * 1024 * 1024);
      if (b.too_large) co_return Response::text(413, "too large");
      if (b.failed) co_return Response::text(400, "failed");
      co_return Response::text(200, "ok " + std::to_string(b.data.size()));
    }
    if (req.path == "/stream") {
      auto chunk = std::make_shared<std::vector<std::uint8_t>>(piece);
      for (std::size_t i = 0; i < piece; ++i) (*chunk)[i] = static_cast<std::uint8_t>(i);
      Response r;
      r.headers.emplace_back("content-type", "application/octet-stream");
      // A missing bytes parameter gives a declared length of 0 and the stream ends at once.
      r.stream_length = query_number(req.query, "bytes");
      // Hands out views of the same buffer until the declared length is used up: bytes=300000
      // gives 262144, then 37856, then nullopt; the captured shared_ptr keeps the buffer alive as
      // long as the stream callable.
      r.stream = [chunk, left = r.stream_length]() mutable -> std::optional<asio::const_buffer> {
        if (left == 0) return std::nullopt;
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk->size()));
        left -= n;
        return asio::const_buffer(chunk->data(), n);
      };
      co_return r;
    }
    // Each request adds to gathered and then polls every 5 ms, at most 2000 times (about 10 s),
    // until n requests have arrived; 200 means all n were in progress together, and the body
    // carries the client's port.
    if (req.path == "/gather") {
      const int want = static_cast<int>(query_number(req.query, "n"));
      seen->gathered++;
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 2000 && seen->gathered < want; ++i) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return Response::text(seen->gathered >= want ? 200 : 500, std::to_string(req.peer.port()));
    }
    co_return Response::empty(404);
  };
}

TestServer::TestServer(std::shared_ptr<asio::ssl::context> tls, std::chrono::steady_clock::duration limit)
    : tls_(tls != nullptr) {
  // Binding before the spawn makes port_ valid as soon as the constructor returns.
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = acceptor.local_endpoint().port();
  if (tls)
    asio::co_spawn(io_, lm::http::serve_tls(std::move(acceptor), tls, test_routes(seen_), limit),
                   asio::detached);
  else
    asio::co_spawn(io_, lm::http::serve_plain(std::move(acceptor), test_routes(seen_)), asio::detached);
  // Two threads run the same io_context, so handlers may run concurrently.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestServer::~TestServer() {
  // stop makes both run calls return, so the joins finish even with connections still open.
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::string TestServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::shared_ptr<asio::ssl::context> make_test_tls() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The extension is added only when it could be built; without it the certificate keeps just the
  // CN.
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());

  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // The context takes its own references to the certificate and key, so the local ones are
  // released below.
  SSL_CTX_use_certificate(tls->native_handle(), cert);
  SSL_CTX_use_PrivateKey(tls->native_handle(), key);
  lm::http::install_alpn(*tls);
  X509_free(cert);
  EVP_PKEY_free(key);
  return tls;
}

// ---- raw connection

RawConn::RawConn(std::uint16_t port, bool connect_now) : port_(port) {
  // The 10 s receive and send timeouts make a stuck server show up as a failed recv or send
  // instead of a hung test.
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // With connect_now false a test can hold the descriptor first and connect later.
  if (connect_now) connect();
}

void RawConn::connect() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because one ::send may write only part; MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE.
bool RawConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends one recv's worth to in_; close, error and timeout all return false.
bool RawConn::fill() {
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Bytes after the answer stay in in_ for the next call, which lets pipelined answers be read one
// by one; head keeps the status line and each header line with its CRLF but not the blank line.
RawConn::Answer RawConn::read_answer(bool head_request) {
  Answer a;
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return a;
  a.head = in_.substr(0, end + 2);
  in_.erase(0, end + 4);
  std::size_t line_end = a.head.find("\r\n");
  std::string status_line = a.head.substr(0, line_end);
  // For a head of only "HTTP/1.1 204 No Content\r\n" the loop starts at its end and parses no
  // header; a repeated header keeps its last value.
  for (std::size_t at = line_end + 2; at < a.head.size();) {
    std::size_t e = a.head.find("\r\n", at);
    std::string line = a.head.substr(at, e - at);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    a.headers[lower(line.substr(0, colon))] = value;
    at = e + 2;
  }
  std::size_t length = 0;
  // An answer to HEAD declares a length but carries no body, so the length is ignored then.
  if (auto it = a.headers.find("content-length"); it != a.headers.end() && !head_request)
    length = std::stoull(it->second);
  while (in_.size() < length)
    if (!fill()) return a;
  a.body = in_.substr(0, length);
  in_.erase(0, length);
  // Characters 9 to 11 of "HTTP/1.1 200 OK" are the code; it is parsed last, so an early return
  // leaves status unparsed.
  a.status = std::stoi(status_line.substr(9, 3));
  return a;
}

// True on an orderly close or a reset; any other error, such as the 10 s timeout, gives false.
bool RawConn::wait_closed() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

std::string RawConn::read_all() {
  while (fill()) {
  }
  return std::move(in_);
}

// ---- libcurl

namespace {

// Per-transfer state handed to every callback as the user pointer; sent counts upload bytes
// produced so far.
struct Transfer {
  const Call* call;
  Reply* reply;
  std::uint64_t sent = 0;
};

// With check_pattern each byte is compared to its offset mod 256 and nothing is kept, so a
// 5000001-byte download costs no memory; returning fewer than n bytes makes curl stop with a write
// error.
std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Reply& r = *t->reply;
  if (t->call->check_pattern) {
    for (std::size_t i = 0; i < n; ++i)
      if (static_cast<std::uint8_t>(data[i]) != static_cast<std::uint8_t>(r.body_bytes + i)) r.pattern_ok = false;
  } else {
    r.body.append(data, n);
  }
  r.body_bytes += n;
  if (t->call->abort_after && r.body_bytes >= t->call->abort_after) return 0;  // curl aborts
  return n;
}

// Lines without a colon, such as the status line and the blank end line, are skipped; trailing CR
// and LF are stripped from each value.
std::size_t on_header(char* data, std::size_t, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    t->reply->headers[lower(line.substr(0, colon))] = value;
  }
  return n;
}

// Produces the same k mod 256 pattern as /stream; returning 0 once generated is reached ends the
// upload.
std::size_t on_read(char* out, std::size_t, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->call->abort_after && t->sent >= t->call->abort_after) return CURL_READFUNC_ABORT;
  std::uint64_t left = t->call->generated - t->sent;
  std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, n));
  for (std::size_t i = 0; i < k; ++i) out[i] = static_cast<char>(t->sent + i);
  t->sent += k;
  return k;
}

// Peer and host checks are off because the test certificate is self-signed.
void setup(CURL* h, const Call& call, Transfer& t, curl_slist** list) {
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (getenv("LM_CURL_VERBOSE")) curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  long version = CURL_HTTP_VERSION_1_1;
  if (call.proto == Proto::h2c) version = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  if (call.proto == Proto::h2_tls) version = CURL_HTTP_VERSION_2TLS;
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (call.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // A generated or chunked body comes from on_read; a chunked one gets no size so curl sends
    // chunks, otherwise the size is declared.
    if (call.generated || call.chunked) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      if (call.chunked) {
        *list = curl_slist_append(*list, "Transfer-Encoding: chunked");
      } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.generated));
      }
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
      // curl reads call.body in place during the transfer, which works because call outlives
      // curl_easy_perform.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    }
  } else if (call.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  // The caller owns list and frees it after the transfer.
  if (*list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, *list);
}

}  // namespace

Reply curl(const Call& call) {
  Reply r;
  Transfer t{&call, &r};
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  setup(h, call, t, &list);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  // Status and version are read even after an error; a transfer that got no answer leaves status
  // 0.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &r.http_version);
  curl_easy_cleanup(h);
  curl_slist_free_all(list);
  return r;
}

namespace {

// index maps each stream id to its answer's position; open counts streams not yet closed, and the
// read loop ends at zero.
struct H2Client {
  int fd;
  std::vector<H2Answer> answers;
  std::map<std::int32_t, std::size_t> index;
  int open = 0;
};

ssize_t h2_send(nghttp2_session*, const std::uint8_t* data, std::size_t len, int, void* user) {
  ssize_t n = ::send(static_cast<H2Client*>(user)->fd, data, len, MSG_NOSIGNAL);
  // A failed send turns into NGHTTP2_ERR_CALLBACK_FAILURE, which makes the session calls fail.
  return n < 0 ? ssize_t{NGHTTP2_ERR_CALLBACK_FAILURE} : n;
}

int h2_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto* c = static_cast<H2Client*>(user);
  // Only :status is recorded; other headers are ignored.
  if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
    c->answers[c->index[frame->hd.stream_id]].status =
        std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int h2_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
            void* user) {
  auto* c = static_cast<H2Client*>(user);
  c->answers[c->index[id]].body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int h2_close(nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
  // Every stream close, for any error code, counts down.
  static_cast<H2Client*>(user)->open--;
  return 0;
}

// The pair points into name and value without copying them.
nghttp2_nv nv(const char* name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.c_str())), std::strlen(name), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Answers come back in the order of paths; every request is submitted before the first send so all
// go out together, and an answer whose stream never ends keeps what it got so far.
std::vector<H2Answer> h2c_get_many(std::uint16_t port, const std::vector<std::string>& paths) {
  RawConn conn(port);
  H2Client client{conn.fd(), std::vector<H2Answer>(paths.size()), {}};
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, h2_send);
  nghttp2_session_callbacks_set_on_header_callback(cbs, h2_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, h2_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, h2_close);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, cbs, &client);
  nghttp2_session_callbacks_del(cbs);
  // A client session begins with the connection preface and SETTINGS, without any HTTP/1.1 upgrade
  // step.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  const std::string method = "GET", scheme = "http", authority = "127.0.0.1:" + std::to_string(port);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    nghttp2_nv head[] = {nv(":method", method), nv(":scheme", scheme), nv(":authority", authority),
                         nv(":path", paths[i])};
    std::int32_t id = nghttp2_submit_request(session, nullptr, head, 4, nullptr, nullptr);
    // The stream id is mapped before anything is sent, so the callbacks always find their answer.
    client.index[id] = i;
    client.open++;
  }
  nghttp2_session_send(session);
  std::uint8_t buf[65536];
  while (client.open > 0) {
    ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);  // the connection's 10 s receive limit
    // Close, error or the 10 s receive timeout ends the wait with streams still open.
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(session, buf, static_cast<std::size_t>(n)) < 0) break;
    // Sends what the input calls for, such as SETTINGS acknowledgements and window updates.
    nghttp2_session_send(session);
  }
  nghttp2_session_del(session);
  return client.answers;
}

}  // namespace lmtest
