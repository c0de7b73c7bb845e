#pragma once
// Every time-out, size and count of the WebRTC service, named once.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lm::rtc::limits {

using std::chrono::milliseconds;

// usrsctp runs without threads of its own; its timers advance on our tick.
inline constexpr milliseconds tick{10};
// The tick stops after this long without any peer (usrsctp has nothing left to time).
inline constexpr milliseconds idle_tick_stop{5000};
// How often the per-peer liveness timers below are looked at.
inline constexpr milliseconds liveness_check{200};

// Browsers re-check every 1-6 s, aiortc about every 5 s: after this long
// without a valid STUN check the peer counts as disconnected. A 6 s value
// misfires on aiortc. Tests may shorten it with LM_RTC_SILENCE_MS.
inline constexpr milliseconds silence_disconnect{10'000};
// The consent limit of ICE: no valid check for this long means failed.
inline constexpr milliseconds consent_failed{30'000};
// DTLS must be complete this long after the answer went out, or the peer
// failed (a browser that never connects). LM_RTC_CONNECT_MS shortens it.
inline constexpr milliseconds connect_deadline{10'000};

// DTLS records must fit one datagram below the path MTU: SSL MTU with
// SSL_OP_NO_QUERY_MTU, and usrsctp's fixed path MTU a bit lower so that an
// SCTP packet plus the DTLS record overhead stays inside it.
inline constexpr long dtls_mtu = 1170;
inline constexpr std::uint32_t sctp_path_mtu = 1130;

// SCTP: the port both sides use, the streams each way, and the largest
// message we announce and accept.
inline constexpr std::uint16_t sctp_port = 5000;
inline constexpr std::uint16_t sctp_streams = 1024;
inline constexpr std::size_t max_message_size = 262'144;
inline constexpr int sctp_socket_buffer = 1 << 20;

// SCTP retransmission timer and initial congestion window. usrsctp's
// defaults (RTO 3 s initial, 1 s minimum, 3 MTUs) stall a probe burst for
// seconds after one lost echo, which the page would count as loss: the lost
// chunk is only abandoned (PR-SCTP, no retransmission) when the timer fires.
inline constexpr std::uint32_t sctp_rto_initial_ms = 500;
inline constexpr std::uint32_t sctp_rto_min_ms = 200;
inline constexpr std::uint32_t sctp_rto_max_ms = 10'000;
inline constexpr std::uint32_t sctp_initial_cwnd_mtus = 10;

// Kernel buffers of each peer's UDP socket: a probe burst must not overflow them.
inline constexpr int udp_socket_buffer = 1 << 20;

// Largest UDP datagram we read; DTLS records are smaller than this.
inline constexpr std::size_t max_datagram = 65'536;
// Remote addresses that passed a check and are kept per peer (Chromium
// checks from a handful of interfaces at most).
inline constexpr std::size_t max_checked_addresses = 16;

// Validity of the self-signed DTLS certificate (one per process).
inline constexpr long cert_valid_days = 30;

}  // namespace lm::rtc::limits
