/*
 * Reads and writes the data-channel open handshake (DATA_CHANNEL_OPEN and its ACK) as big-endian
 * byte layouts, turns an open's channel type into the SCTP delivery used for that channel, and
 * recognises the PPIDs that mark empty messages. encode_open writes exactly the layout parse_open
 * reads.
 */
#include "rtc/stack/dcep.hpp"

#include <usrsctp.h>

namespace lm::rtc::dcep {
namespace {
// Fixed part of DATA_CHANNEL_OPEN: type, channel type, 2-byte priority, 4-byte reliability and the
// two 2-byte lengths, 1+1+2+4+2+2 = 12 bytes.
constexpr std::size_t open_header = 12;
// Big-endian: bytes 0x01 0x02 give 258.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x >> 8));
  v.push_back(static_cast<std::uint8_t>(x));
}
}  // namespace

Expected<Open> parse_open(std::span<const std::uint8_t> m) {
  if (m.empty() || m[0] != message_open) return Error{"DCEP: not a DATA_CHANNEL_OPEN"};
  if (m.size() < open_header) return Error{"DCEP: DATA_CHANNEL_OPEN shorter than its header"};
  Open o;
  o.channel_type = m[1];
  o.priority = get16(&m[2]);
  o.reliability = std::uint32_t{m[4]} << 24 | std::uint32_t{m[5]} << 16 |
                  std::uint32_t{m[6]} << 8 | m[7];
  const std::size_t label_size = get16(&m[8]);
  const std::size_t protocol_size = get16(&m[10]);
  // Label and protocol follow the header back to back; with label 3 and protocol 0 the message
  // needs at least 15 bytes.
  if (m.size() < open_header + label_size + protocol_size)
    return Error{"DCEP: label and protocol run past the message"};
  const auto* text = reinterpret_cast<const char*>(m.data() + open_header);
  o.label.assign(text, label_size);
  o.protocol.assign(text + label_size, protocol_size);
  return o;
}

Delivery delivery_of(const Open& open) {
  Delivery d;
  d.unordered = (open.channel_type & type_unordered_bit) != 0;
  // The unordered bit is masked off first, so ordering and the retransmission policy are chosen
  // independently.
  switch (open.channel_type & ~type_unordered_bit) {
    case type_rexmit:
      d.pr_policy = SCTP_PR_SCTP_RTX;
      d.pr_value = open.reliability;
      break;
    case type_timed:
      d.pr_policy = SCTP_PR_SCTP_TTL;
      d.pr_value = open.reliability;
      break;
    default:  // reliable, and unknown types treated as reliable
      break;
  }
  return d;
}

std::vector<std::uint8_t> encode_open(const Open& o) {
  std::vector<std::uint8_t> v{message_open, o.channel_type};
  put16(v, o.priority);
  for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<std::uint8_t>(o.reliability >> shift));
  put16(v, static_cast<std::uint16_t>(o.label.size()));
  put16(v, static_cast<std::uint16_t>(o.protocol.size()));
  v.insert(v.end(), o.label.begin(), o.label.end());
  v.insert(v.end(), o.protocol.begin(), o.protocol.end());
  return v;
}

std::vector<std::uint8_t> encode_ack() { return {message_ack}; }

bool is_empty_ppid(std::uint32_t ppid) {
  return ppid == ppid_string_empty || ppid == ppid_binary_empty;
}

}  // namespace lm::rtc::dcep
