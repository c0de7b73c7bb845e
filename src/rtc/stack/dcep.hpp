#pragma once
// The data-channel establishment protocol (RFC 8832) and the payload
// protocol identifiers of WebRTC data channels (RFC 8831).

#include "common/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lm::rtc::dcep {

// SCTP payload protocol identifiers.
inline constexpr std::uint32_t ppid_control = 50;
inline constexpr std::uint32_t ppid_string = 51;
inline constexpr std::uint32_t ppid_binary_partial = 52;  // deprecated
inline constexpr std::uint32_t ppid_binary = 53;
inline constexpr std::uint32_t ppid_string_partial = 54;  // deprecated
inline constexpr std::uint32_t ppid_string_empty = 56;
inline constexpr std::uint32_t ppid_binary_empty = 57;

inline constexpr std::uint8_t message_ack = 0x02;
inline constexpr std::uint8_t message_open = 0x03;

// Channel types of DATA_CHANNEL_OPEN: bit 0x80 means unordered, the low
// bits the partial-reliability policy.
inline constexpr std::uint8_t type_unordered_bit = 0x80;
inline constexpr std::uint8_t type_reliable = 0x00;
inline constexpr std::uint8_t type_rexmit = 0x01;
inline constexpr std::uint8_t type_timed = 0x02;

struct Open {
  std::uint8_t channel_type = 0;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;  // retransmissions or lifetime in ms, per type
  std::string label;
  std::string protocol;
};

// How a channel's messages go out, in usrsctp's terms.
struct Delivery {
  bool unordered = false;
  std::uint16_t pr_policy = 0;  // 0 none, 1 SCTP_PR_SCTP_TTL, 3 SCTP_PR_SCTP_RTX
  std::uint32_t pr_value = 0;
};

Expected<Open> parse_open(std::span<const std::uint8_t> message);
Delivery delivery_of(const Open& open);
std::vector<std::uint8_t> encode_open(const Open& open);  // for tests and symmetry
std::vector<std::uint8_t> encode_ack();

// Payload identifiers that carry an empty message (its one byte is padding).
bool is_empty_ppid(std::uint32_t ppid);

}  // namespace lm::rtc::dcep
