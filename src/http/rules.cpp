// Small text rules shared by both transports.

#include "http/transport.hpp"

#include <exception>

namespace lm::http {

Target split_target(std::string_view target) {
  // Absolute form: drop "scheme://authority" and keep what follows.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    auto rest = target.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  Target t;
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    t.path = std::string(target);
  } else {
    t.path = std::string(target.substr(0, q));
    t.query = std::string(target.substr(q + 1));
  }
  // A target such as "?a=1" gives an empty path, which becomes "/", so the path is never empty.
  if (t.path.empty()) t.path.push_back('/');
  return t;
}

bool is_transport_header(std::string_view n) {
  return n == "content-length" || n == "transfer-encoding" || n == "connection" ||
         n == "keep-alive" || n == "upgrade" || n == "proxy-connection";
}

asio::awaitable<Response> call_handler(const Handler& handler, Request& req) {
  try {
    // Only std::exception and its subclasses become the 500 answer, and anything else thrown
    // propagates to the caller.
    co_return co_await handler(req);
  } catch (const std::exception&) {
    co_return Response::text(500, "Internal Server Error");
  }
}

}  // namespace lm::http
