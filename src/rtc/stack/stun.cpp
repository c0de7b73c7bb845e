/*
 * Parses, checks and builds STUN messages for the Binding exchange. Every check starts with walk,
 * which validates the header and the attribute chain and records where MESSAGE-INTEGRITY and
 * FINGERPRINT sit. check_fingerprint and check_integrity then recompute each value over the bytes
 * before its attribute, with the header's length field rewritten by prefix_with_length. encode
 * runs the same steps forward: it appends the caller's attributes, then MESSAGE-INTEGRITY, then
 * FINGERPRINT, patching the length before each digest. All multi-byte fields are big-endian
 * through the get/put helpers.
 */
#include "rtc/stack/stun.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace lm::rtc::stun {
namespace {

constexpr std::size_t header_size = 20;
constexpr std::size_t integrity_size = 20;  // HMAC-SHA1
// XORed into the CRC-32 before it is stored in encode or compared in check_fingerprint.
constexpr std::uint32_t fingerprint_xor = 0x5354554e;

// Big-endian reads; callers must already have checked that 2 or 4 bytes remain.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// Table-driven reflected CRC-32 with an all-ones initial value and final XOR. The table is built
// once, on the first call, as a function-local static.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// HMAC-SHA1 keyed with the password bytes exactly as given; the 20-byte output matches the
// MESSAGE-INTEGRITY value size.
std::array<std::uint8_t, integrity_size> hmac_sha1(std::string_view key, const std::uint8_t* data,
                                                   std::size_t size) {
  std::array<std::uint8_t, integrity_size> out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data, size, out.data(), &len);
  return out;
}

// Where the integrity and fingerprint attributes start, after the header
// and the attribute walk have been checked.
struct Layout {
  std::optional<std::size_t> integrity;    // offset of the MESSAGE-INTEGRITY attribute
  std::optional<std::size_t> fingerprint;  // offset of the FINGERPRINT attribute
};

// Accepts only a datagram whose length field equals its size minus the 20-byte header and is a
// multiple of 4. It then steps through the attributes, each a 4-byte type/length head and a value
// padded to 4 bytes, so every offset it visits stays inside the span.
Expected<Layout> walk(std::span<const std::uint8_t> m) {
  if (m.size() < header_size) return Error{"STUN: message shorter than its header"};
  // The two top bits of every STUN message type are zero.
  if ((m[0] & 0xC0) != 0) return Error{"STUN: not a STUN message"};
  if (get32(&m[4]) != magic_cookie) return Error{"STUN: wrong magic cookie"};
  const std::size_t length = get16(&m[2]);
  if (length % 4 != 0 || header_size + length != m.size())
    return Error{"STUN: length field does not match the datagram"};
  Layout layout;
  std::size_t at = header_size;
  while (at < m.size()) {
    if (m.size() - at < 4) return Error{"STUN: truncated attribute"};
    const std::uint16_t type = get16(&m[at]);
    const std::size_t size = get16(&m[at + 2]);
    // Rounds the value size up to a multiple of 4; for example 5 becomes 8 and 8 stays 8.
    const std::size_t padded = (size + 3) & ~std::size_t{3};
    if (m.size() - at - 4 < padded) return Error{"STUN: attribute runs past the message"};
    // Checked on the attribute after FINGERPRINT, so FINGERPRINT must be the last attribute and
    // any later one fails the whole message.
    if (layout.fingerprint) return Error{"STUN: attribute after FINGERPRINT"};
    if (type == attr_message_integrity) {
      if (size != integrity_size) return Error{"STUN: bad MESSAGE-INTEGRITY size"};
      // Only the first MESSAGE-INTEGRITY counts; later copies pass the walk but are never checked.
      if (!layout.integrity) layout.integrity = at;
    } else if (type == attr_fingerprint) {
      if (size != 4) return Error{"STUN: bad FINGERPRINT size"};
      layout.fingerprint = at;
    }
    at += 4 + padded;
  }
  return layout;
}

// The header's length field as it must read when the message ends right
// after the attribute that starts at `attr` and has `value_size` bytes.
std::vector<std::uint8_t> prefix_with_length(std::span<const std::uint8_t> m, std::size_t attr,
                                             std::size_t value_size) {
  // Precondition: attr is an offset found by walk, at least 20, so the copy includes the header.
  // Example: MESSAGE-INTEGRITY at 32 with a 20-byte value gives a length of 32 + 4 + 20 - 20 = 36.
  std::vector<std::uint8_t> copy(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(attr));
  put16(&copy[2], static_cast<std::uint16_t>(attr + 4 + value_size - header_size));
  return copy;
}

Status check_fingerprint(std::span<const std::uint8_t> m, std::size_t at) {
  const auto prefix = prefix_with_length(m, at, 4);
  // The CRC covers every byte before FINGERPRINT, with the length already counting FINGERPRINT's
  // own 8 bytes.
  if ((crc32(prefix.data(), prefix.size()) ^ fingerprint_xor) != get32(&m[at + 4]))
    return Error{"STUN: FINGERPRINT does not match"};
  return ok_status();
}

Status check_integrity(std::span<const std::uint8_t> m, std::size_t at, std::string_view password) {
  const auto prefix = prefix_with_length(m, at, integrity_size);
  const auto mac = hmac_sha1(password, prefix.data(), prefix.size());
  // Compares the 20 computed bytes with the value that follows the attribute's 4-byte head.
  if (!std::equal(mac.begin(), mac.end(), m.begin() + static_cast<std::ptrdiff_t>(at + 4)))
    return Error{"STUN: MESSAGE-INTEGRITY does not match"};
  return ok_status();
}

}  // namespace

bool looks_like_stun(std::span<const std::uint8_t> data) {
  // Unlike walk, this only looks at the size, the first byte (0 to 3) and the cookie. It sorts
  // datagrams and proves nothing about their validity.
  return data.size() >= header_size && data[0] <= 3 && get32(&data[4]) == magic_cookie;
}

// FINGERPRINT is checked before MESSAGE-INTEGRITY, so a corrupted datagram reports the CRC error
// rather than a MAC error.
Status verify(std::span<const std::uint8_t> data, std::string_view password) {
  auto layout = walk(data);
  if (!layout) return Error{layout.error()};
  if (!layout->fingerprint) return Error{"STUN: no FINGERPRINT"};
  if (auto s = check_fingerprint(data, *layout->fingerprint); !s) return s;
  if (!layout->integrity) return Error{"STUN: no MESSAGE-INTEGRITY"};
  return check_integrity(data, *layout->integrity, password);
}

Expected<Request> check_binding_request(std::span<const std::uint8_t> data,
                                        std::string_view local_ufrag, std::string_view password) {
  auto layout = walk(data);
  if (!layout) return Error{layout.error()};
  // Compares all 16 bits, so only the request class of the Binding method passes.
  if (get16(&data[0]) != binding_request) return Error{"STUN: not a Binding request"};
  if (!layout->fingerprint) return Error{"STUN: no FINGERPRINT"};
  if (auto s = check_fingerprint(data, *layout->fingerprint); !s) return Error{s.error()};

  Request req;
  std::copy_n(data.begin() + 8, 12, req.transaction.begin());
  bool has_username = false;
  // Attributes after MESSAGE-INTEGRITY are ignored. Because walk already bounded every attribute,
  // this loop needs no length checks of its own and always lands on an attribute boundary.
  const std::size_t end = layout->integrity ? *layout->integrity : data.size();
  for (std::size_t at = header_size; at < end;) {
    const std::uint16_t type = get16(&data[at]);
    const std::size_t size = get16(&data[at + 2]);
    const auto* value = &data[at + 4];
    if (type == attr_username) {
      // A repeated USERNAME replaces the earlier one, so the last one before MESSAGE-INTEGRITY is
      // the one checked.
      req.username.assign(reinterpret_cast<const char*>(value), size);
      has_username = true;
    } else if (type == attr_use_candidate) {
      req.use_candidate = true;
    }
    at += 4 + ((size + 3) & ~std::size_t{3});
  }
  if (!has_username) return Error{"STUN: no USERNAME"};
  // Only the part before the first colon is compared; for example "abcd:wxyz" matches local_ufrag
  // "abcd".
  const auto colon = req.username.find(':');
  if (colon == std::string::npos || std::string_view(req.username).substr(0, colon) != local_ufrag)
    return Error{"STUN: USERNAME is not for this peer"};
  // Integrity is checked last, after the cheaper checks, so the error names the first check that
  // failed.
  if (!layout->integrity) return Error{"STUN: no MESSAGE-INTEGRITY"};
  if (auto s = check_integrity(data, *layout->integrity, password); !s) return Error{s.error()};
  return req;
}

std::vector<std::uint8_t> encode(std::uint16_t type, const TransactionId& transaction,
                                 const std::vector<Attribute>& attributes,
                                 std::string_view password, std::uint8_t pad) {
  std::vector<std::uint8_t> m(header_size);
  put16(&m[0], type);
  put32(&m[4], magic_cookie);
  std::copy(transaction.begin(), transaction.end(), m.begin() + 8);
  for (const auto& a : attributes) {
    const std::size_t at = m.size();
    // New bytes, including padding, are filled with pad; the copy below then overwrites the value
    // part.
    m.resize(at + 4 + ((a.value.size() + 3) & ~std::size_t{3}), pad);
    put16(&m[at], a.type);
    put16(&m[at + 2], static_cast<std::uint16_t>(a.value.size()));
    std::copy(a.value.begin(), a.value.end(), m.begin() + static_cast<std::ptrdiff_t>(at + 4));
  }
  // MESSAGE-INTEGRITY covers everything before it, with the length field
  // already counting the attribute itself.
  const std::size_t mi = m.size();
  // Example: with one 8-byte attribute the message is 32 bytes and mi is 32. The length becomes 32
  // + 24 - 20 = 36 before the MAC is taken over those 32 bytes.
  put16(&m[2], static_cast<std::uint16_t>(mi + 4 + integrity_size - header_size));
  const auto mac = hmac_sha1(password, m.data(), m.size());
  m.resize(mi + 4 + integrity_size);
  put16(&m[mi], attr_message_integrity);
  put16(&m[mi + 2], integrity_size);
  std::copy(mac.begin(), mac.end(), m.begin() + static_cast<std::ptrdiff_t>(mi + 4));
  // FINGERPRINT likewise, over everything before it.
  const std::size_t fp = m.size();
  // Continuing the example, fp is 56 and the length becomes 44. The CRC covers 56 bytes and the
  // final message is 64 bytes.
  put16(&m[2], static_cast<std::uint16_t>(fp + 8 - header_size));
  const std::uint32_t crc = crc32(m.data(), m.size()) ^ fingerprint_xor;
  m.resize(fp + 8);
  put16(&m[fp], attr_fingerprint);
  put16(&m[fp + 2], 4);
  put32(&m[fp + 4], crc);
  return m;
}

std::vector<std::uint8_t> xor_mapped_ipv4(std::uint32_t address, std::uint16_t port) {
  // Byte 0 stays zero as the reserved field; the XORed port and address are written big-endian.
  std::vector<std::uint8_t> v(8);
  v[1] = 0x01;  // IPv4
  // The port is XORed with the cookie's top 16 bits and the address with the whole cookie.
  put16(&v[2], static_cast<std::uint16_t>(port ^ (magic_cookie >> 16)));
  put32(&v[4], address ^ magic_cookie);
  return v;
}

std::vector<std::uint8_t> binding_response(const TransactionId& transaction,
                                           std::uint32_t address, std::uint16_t port,
                                           std::string_view password) {
  // Besides the two trailing attributes that encode always adds, the response carries only
  // XOR-MAPPED-ADDRESS.
  return encode(binding_success, transaction,
                {Attribute{attr_xor_mapped_address, xor_mapped_ipv4(address, port)}}, password);
}

}  // namespace lm::rtc::stun
