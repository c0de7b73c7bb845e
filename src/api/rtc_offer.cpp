/*
 * Turns an RTC offer into an answer through build_rtc_answer and returns it as a plain-text body;
 * on failure, the same "rtc error" line is written to stderr and sent back as a 500.
 */
#include "api/handlers.hpp"
#include "rtc/offer.hpp"

#include <iostream>

namespace lm::api {

asio::awaitable<Response> rtc_offer(const AppState& state, std::string offer) {
  auto answer = co_await rtc::build_rtc_answer(state, std::move(offer));
  if (!answer) {
    const std::string line = "rtc error: " + answer.error();
    std::cerr << line << std::endl;  // one line, flushed
    co_return Response::text(500, line);
  }
  Response r;
  r.headers.emplace_back("content-type", "text/plain");
  r.body = std::move(*answer);
  co_return r;
}

}  // namespace lm::api
