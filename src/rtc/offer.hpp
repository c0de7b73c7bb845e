#pragma once
// Answers a WebRTC SDP offer and keeps the peer in the state's peer table
// until its connection ends.

#include "common/error.hpp"
#include "server/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace lm::rtc {

// Returns the complete SDP answer (all candidates, no trickle) or the error
// message that follows "rtc error: ".
boost::asio::awaitable<Expected<std::string>> build_rtc_answer(server::AppState state,
                                                               std::string offer);

}  // namespace lm::rtc
