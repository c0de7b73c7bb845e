#pragma once
// The neutral request/response model. HTTP/1.1 and HTTP/2 (cleartext or TLS)
// both fill a Request and write a Response; handlers never see the transport.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lm::http {

namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;  // names lower-cased

// One piece of a request body. `data` stays valid until the next call to
// BodyReader::next. `done` marks the end of the body (data is then empty);
// `failed` means the client aborted or the connection broke.
struct BodyChunk {
  std::string_view data;
  bool done = false;
  bool failed = false;
};

// Pull interface over a request body, filled by the transport.
using BodyReader = std::function<asio::awaitable<BodyChunk>()>;

struct Request {
  std::string method;   // "GET", "POST", ...
  std::string path;     // without the query
  std::string query;    // raw text after '?', empty when none
  Headers headers;      // lower-cased names, in arrival order
  asio::ip::tcp::endpoint peer;
  BodyReader body;      // always set; an empty body yields done at once

  // First value of a header (name given in lower case), or nullptr.
  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  }
};

// Pull source for a streamed response body: each call returns the next view,
// or nullopt at the end. Views must stay valid until the next call; the
// source owns whatever memory they point into.
using BodySource = std::function<std::optional<asio::const_buffer>()>;

struct Response {
  unsigned status = 200;
  Headers headers;            // lower-case names; content-length is added by the transport
  std::string body;           // used when `stream` is empty
  BodySource stream;          // streamed body of exactly `stream_length` bytes
  std::uint64_t stream_length = 0;

  static Response text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
  }
  static Response json(std::string body, unsigned status = 200) {
    Response r;
    r.status = status;
    r.headers.emplace_back("content-type", "application/json");
    r.body = std::move(body);
    return r;
  }
  static Response empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
  }
};

// The route table as the transports see it.
using Handler = std::function<asio::awaitable<Response>(Request&)>;

}  // namespace lm::http
