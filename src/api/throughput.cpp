// The five throughput endpoints: /ping, /download, /upload, /upload/stat and
// /upload/reset. Every answer allows any origin, because the page calls them
// on the data and HTTPS ports, which are other origins than the main port.

#include "api/handlers.hpp"
#include "api/limits.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace lm::api {

namespace {

constexpr const char* kNoStoreStrict = "no-store, no-cache, must-revalidate";

void add_cors(Response& r) { r.headers.emplace_back("access-control-allow-origin", "*"); }

Response counter_answer(std::string body) {
  Response r = Response::json(std::move(body));
  r.headers.emplace_back("cache-control", "no-store");
  add_cors(r);
  return r;
}

// Percent-decoding of one query component ('+' is a space).
std::string url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Expected<DownloadParams> parse_download_params(std::string_view query) {
  DownloadParams params;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = url_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string{} : url_decode(pair.substr(eq + 1));
    if (key != "bytes") continue;
    if (params.bytes) return Error{"duplicate field `bytes`"};
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return Error{"bytes: cannot parse integer from empty string"};
    std::uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return Error{"bytes: invalid digit found in string"};
      auto d = static_cast<std::uint64_t>(c - '0');
      if (n > (UINT64_MAX - d) / 10) return Error{"bytes: number too large to fit in target type"};
      n = n * 10 + d;
    }
    params.bytes = n;
  }
  return params;
}

Response ping() {
  Response r = Response::text(200, "pong");
  r.headers.emplace_back("cache-control", kNoStoreStrict);
  add_cors(r);
  return r;
}

Response download(const DownloadParams& params) {
  const std::uint64_t length =
      params.bytes ? std::min(*params.bytes, kDownloadMaxBytes) : kDownloadDefaultBytes;

  // One chunk per request; every piece of the body is a view of it. Byte k is
  // k mod 256, and since the chunk size is a multiple of 256 the whole body
  // follows the same pattern.
  auto chunk = std::make_shared<std::vector<unsigned char>>(kDownloadChunkBytes);
  for (std::size_t k = 0; k < chunk->size(); ++k) (*chunk)[k] = static_cast<unsigned char>(k);

  Response r;
  r.headers.emplace_back("content-type", "application/octet-stream");
  r.headers.emplace_back("cache-control", kNoStoreStrict);
  add_cors(r);
  r.stream_length = length;
  r.stream = [chunk, left = length]() mutable -> std::optional<asio::const_buffer> {
    if (left == 0) return std::nullopt;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk->size()));
    left -= n;
    return asio::const_buffer(chunk->data(), n);
  };
  return r;
}

asio::awaitable<Response> upload(const AppState& state, Request& req) {
  // Each chunk is counted into the server-wide counter as it arrives, so that
  // /upload/stat sees the upload progress; the payload itself is dropped.
  std::uint64_t total = 0;
  for (;;) {
    http::BodyChunk c = co_await req.body();
    if (c.failed || c.done) break;
    total += c.data.size();
    state.upload_bytes->fetch_add(c.data.size(), std::memory_order_relaxed);
  }
  co_return counter_answer("{\"bytes\":" + std::to_string(total) + "}");
}

Response upload_reset(const AppState& state) {
  state.upload_bytes->store(0, std::memory_order_relaxed);
  return counter_answer("{\"ok\":true}");
}

Response upload_stat(const AppState& state) {
  return counter_answer("{\"bytes\":" + std::to_string(state.upload_bytes->load(std::memory_order_relaxed)) +
                        "}");
}

}  // namespace lm::api
