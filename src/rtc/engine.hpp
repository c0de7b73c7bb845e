#pragma once
// The WebRTC thread: one io_context on a thread of its own runs every peer's
// socket reads, DTLS, usrsctp (without threads, its timers advanced by our
// tick) and the echo, so no WebRTC state needs a lock. HTTP handlers only
// post work to it and await the answer.

#include "rtc/peer.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace lm::rtc {

// The WebRTC io_context; the first call starts its thread.
boost::asio::io_context& rtc_context();

// The liveness timers in force: limits.hpp, or shorter values that tests set
// through LM_RTC_SILENCE_MS and LM_RTC_CONNECT_MS.
struct Timers {
  std::chrono::milliseconds silence;
  std::chrono::milliseconds consent;
  std::chrono::milliseconds connect;
};
const Timers& timers();

// The WebRTC thread's own list of live peers (for usrsctp's callbacks and
// the tick). Only on the WebRTC thread.
void register_peer(const std::shared_ptr<Peer>& peer);
void unregister_peer(std::uint64_t id);
std::shared_ptr<Peer> find_peer_by_key(std::uintptr_t sctp_key);

}  // namespace lm::rtc
