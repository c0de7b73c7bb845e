// Reading a whole request body under a size limit.

#include "http/server.hpp"

#include <charconv>

namespace lm::http {

asio::awaitable<BufferedBody> buffer_body(Request& req, std::size_t limit) {
  BufferedBody out;
  // A declared length above the limit is refused before any body byte is
  // read; the transport then drops or cuts the rest.
  if (const std::string* cl = req.header("content-length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (ec == std::errc() && end == cl->data() + cl->size()) {
      if (n > limit) {
        out.too_large = true;
        co_return out;
      }
      out.data.reserve(n);
    }
  }
  for (;;) {
    BodyChunk c = co_await req.body();
    if (c.failed) {
      out.failed = true;
      out.data.clear();
      co_return out;
    }
    if (c.data.size() > limit - out.data.size()) {
      out.too_large = true;
      out.data.clear();
      co_return out;
    }
    out.data.append(c.data);
    if (c.done) co_return out;
  }
}

}  // namespace lm::http
