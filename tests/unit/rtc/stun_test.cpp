// STUN checking and encoding against the sample messages of RFC 5769.
#include "rtc/stack/stun.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stun = lm::rtc::stun;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string password = "VOgYmcXo6WrTqBz/QlBxDz";
// transaction is the same 12 bytes that fill offsets 8 to 19 of both sample messages.
const stun::TransactionId transaction{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                      0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769, 2.1: Binding request, username "evtj:h6vY".
const Bytes sample_request{
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// RFC 5769, 2.2: success response, XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const Bytes sample_response{
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// text() copies a string's bytes without a terminator, as attribute values.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(Stun, SampleRequestPassesEveryCheck) {
  ASSERT_TRUE(stun::looks_like_stun(sample_request));
  // The local ufrag "evtj" is checked against the USERNAME "evtj:h6vY". As the failure cases show,
  // passing "h6vY" instead is rejected.
  auto req = stun::check_binding_request(sample_request, "evtj", password);
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(req->username, "evtj:h6vY");
  EXPECT_EQ(req->transaction, transaction);
  EXPECT_FALSE(req->use_candidate);
}

TEST(Stun, SampleResponseVerifies) {
  // verify only has the password to go on, and fails on a wrong one.
  EXPECT_TRUE(stun::verify(sample_response, password));
  EXPECT_FALSE(stun::verify(sample_response, "wrong"));
}

TEST(Stun, RequestFailures) {
  auto wrong_fingerprint = sample_request;
  // The header is 20 bytes and the declared length is 0x58 = 88, so the request is 108 bytes long
  // and index 107 is its last byte.
  wrong_fingerprint[107] ^= 1;  // the last byte: the CRC
  auto wrong_integrity = sample_request;
  // As the expected error shows, damage inside the HMAC is reported as FINGERPRINT, not
  // MESSAGE-INTEGRITY.
  wrong_integrity[84] ^= 1;  // inside the HMAC
  auto truncated = sample_request;
  // 60 bytes is less than the 108 that the length field declares.
  truncated.resize(60);
  auto bad_cookie = sample_request;
  // Byte 4 is the first byte of the magic cookie.
  bad_cookie[4] = 0;
  struct Case {
    const char* name;
    Bytes message;
    std::string ufrag, password;
    std::string error;
  } cases[] = {
      {"wrong password", sample_request, "evtj", "VOoXazZo0ZxTqFa/ItCaWa", "MESSAGE-INTEGRITY"},
      {"username for another peer", sample_request, "h6vY", password, "USERNAME"},
      {"damaged fingerprint", wrong_fingerprint, "evtj", password, "FINGERPRINT"},
      {"damaged HMAC bytes (the fingerprint covers them)", wrong_integrity, "evtj", password, "FINGERPRINT"},
      {"length field past the datagram", truncated, "evtj", password, "length"},
      {"no magic cookie", bad_cookie, "evtj", password, "cookie"},
      {"a response, not a request", sample_response, "evtj", password, "Binding request"},
  };
  for (const auto& c : cases) {
    auto r = stun::check_binding_request(c.message, c.ufrag, c.password);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}

// The attribute list names neither the integrity nor the fingerprint attribute, yet the result
// must equal the samples. encode therefore adds both itself, from the password. The last argument,
// 0x20, is the padding byte.
TEST(Stun, EncodesTheSampleMessagesByteForByte) {
  // The RFC pads with spaces; padding content is free, so the encoder takes it.
  const auto request = stun::encode(
      stun::binding_request, transaction,
      {{stun::attr_software, text("STUN test client")},
       {stun::attr_priority, {0x6e, 0x00, 0x01, 0xff}},
       {stun::attr_ice_controlled, {0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36}},
       {stun::attr_username, text("evtj:h6vY")}},
      password, 0x20);
  EXPECT_EQ(request, sample_request);

  const auto response = stun::encode(
      stun::binding_success, transaction,
      {{stun::attr_software, text("test vector")},
       {stun::attr_xor_mapped_address, stun::xor_mapped_ipv4(0xC0000201, 32853)}},
      password, 0x20);
  EXPECT_EQ(response, sample_response);
}

TEST(Stun, BindingResponseCarriesTheMappedAddress) {
  // binding_response takes the IPv4 address as a host-order integer and the port, and signs with
  // "pw".
  const auto r = stun::binding_response(transaction, 0x7F000001, 50000, "pw");
  EXPECT_TRUE(stun::verify(r, "pw"));
  EXPECT_EQ(r[0], 0x01);
  EXPECT_EQ(r[1], 0x01);
  // XOR-MAPPED-ADDRESS is the first attribute.
  const Bytes expected_value = stun::xor_mapped_ipv4(0x7F000001, 50000);
  // The value starts after the 20-byte header and the 4-byte attribute header, at offset 24, and
  // its 8 bytes end at 32.
  EXPECT_EQ(Bytes(r.begin() + 24, r.begin() + 32), expected_value);
  // The port is XORed with 0x2112. 50000 is 0xC350, 0xC350 ^ 0x2112 = 0xE242, so byte 2 must be
  // 0xE2.
  EXPECT_EQ(expected_value[2], (50000 ^ 0x2112) >> 8);
}

TEST(Stun, UseCandidateIsSeen) {
  // USE-CANDIDATE has an empty value, and encode is called without a padding byte.
  const auto m = stun::encode(stun::binding_request, transaction,
                              {{stun::attr_username, text("abcd:efgh")}, {stun::attr_use_candidate, {}}},
                              "secret");
  auto req = stun::check_binding_request(m, "abcd", "secret");
  ASSERT_TRUE(req) << req.error();
  EXPECT_TRUE(req->use_candidate);
}

TEST(Stun, DemultiplexingByFirstByte) {
  // A first byte of 22 belongs to DTLS, so it is not STUN.
  EXPECT_FALSE(stun::looks_like_stun(Bytes{22, 254, 253}));          // DTLS
  // 19 bytes is one short of a STUN header, so it must be refused even though the bytes are real
  // STUN bytes.
  EXPECT_FALSE(stun::looks_like_stun(Bytes(sample_request.begin(), sample_request.begin() + 19)));
}
