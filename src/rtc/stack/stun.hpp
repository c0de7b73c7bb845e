#pragma once
// STUN (RFC 5389) as an ICE-lite agent needs it: check an incoming Binding
// request (USERNAME, MESSAGE-INTEGRITY with the short-term password,
// FINGERPRINT) and encode the success response.

#include "common/error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lm::rtc::stun {

inline constexpr std::uint32_t magic_cookie = 0x2112A442;
inline constexpr std::uint16_t binding_request = 0x0001;
inline constexpr std::uint16_t binding_success = 0x0101;

inline constexpr std::uint16_t attr_mapped_address = 0x0001;
inline constexpr std::uint16_t attr_username = 0x0006;
inline constexpr std::uint16_t attr_message_integrity = 0x0008;
inline constexpr std::uint16_t attr_xor_mapped_address = 0x0020;
inline constexpr std::uint16_t attr_priority = 0x0024;
inline constexpr std::uint16_t attr_use_candidate = 0x0025;
inline constexpr std::uint16_t attr_software = 0x8022;
inline constexpr std::uint16_t attr_fingerprint = 0x8028;
inline constexpr std::uint16_t attr_ice_controlled = 0x8029;
inline constexpr std::uint16_t attr_ice_controlling = 0x802A;

using TransactionId = std::array<std::uint8_t, 12>;

// The first bytes of a datagram say whether it is STUN (RFC 7983: 0-3).
bool looks_like_stun(std::span<const std::uint8_t> data);

// A Binding request that passed every check.
struct Request {
  TransactionId transaction{};
  std::string username;  // "<our ufrag>:<their ufrag>"
  bool use_candidate = false;
};

// Checks header, FINGERPRINT (required), USERNAME (its first part must be
// `local_ufrag`) and MESSAGE-INTEGRITY keyed with `password`. The error names
// the first check that failed.
Expected<Request> check_binding_request(std::span<const std::uint8_t> data,
                                        std::string_view local_ufrag, std::string_view password);

// Verifies MESSAGE-INTEGRITY and FINGERPRINT of any STUN message (request or
// response); used by tests and by check_binding_request.
Status verify(std::span<const std::uint8_t> data, std::string_view password);

// Builds a message: header, the attributes in order (padded to 4 bytes with
// `pad`), then MESSAGE-INTEGRITY keyed with `password` and FINGERPRINT.
struct Attribute {
  std::uint16_t type;
  std::vector<std::uint8_t> value;
};
std::vector<std::uint8_t> encode(std::uint16_t type, const TransactionId& transaction,
                                 const std::vector<Attribute>& attributes,
                                 std::string_view password, std::uint8_t pad = 0);

// XOR-MAPPED-ADDRESS value for an IPv4 address and port (host byte order).
std::vector<std::uint8_t> xor_mapped_ipv4(std::uint32_t address, std::uint16_t port);

// The success response to a checked request from `address`:`port`.
std::vector<std::uint8_t> binding_response(const TransactionId& transaction,
                                           std::uint32_t address, std::uint16_t port,
                                           std::string_view password);

}  // namespace lm::rtc::stun
