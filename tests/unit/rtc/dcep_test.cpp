// The data-channel open handshake and how channel types map to delivery.
#include "rtc/stack/dcep.hpp"

#include <gtest/gtest.h>
#include <usrsctp.h>

namespace dcep = lm::rtc::dcep;
using Bytes = std::vector<std::uint8_t>;

TEST(Dcep, ParsesTheOpenThatThePageSends) {
  // {ordered:false, maxRetransmits:0}, label "loss", no protocol.
  const Bytes open{0x03, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                   'l',  'o',  's',  's'};
  // parse_open returns an expected-like value: it tests false when parsing fails, and error() then
  // holds the reason.
  auto o = dcep::parse_open(open);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->channel_type, 0x81);
  EXPECT_EQ(o->reliability, 0u);
  EXPECT_EQ(o->label, "loss");
  EXPECT_EQ(o->protocol, "");
  // delivery_of turns the parsed open into SCTP send settings. Here that means unordered delivery,
  // a retransmission limit, and a limit of 0 taken from reliability.
  const auto d = dcep::delivery_of(*o);
  EXPECT_TRUE(d.unordered);
  EXPECT_EQ(d.pr_policy, SCTP_PR_SCTP_RTX);
  EXPECT_EQ(d.pr_value, 0u);
}

TEST(Dcep, RoundTripsLabelProtocolAndReliability) {
  // The fields are set positionally as channel type, priority, reliability, label, protocol,
  // matching the checks below. The label has non-ASCII UTF-8 bytes, so it must survive encode and
  // parse byte for byte.
  dcep::Open o{0x02, 256, 1500, "chat \xd0\xb9", "json"};
  auto back = dcep::parse_open(dcep::encode_open(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->priority, 256);
  EXPECT_EQ(back->reliability, 1500u);
  EXPECT_EQ(back->label, o.label);
  EXPECT_EQ(back->protocol, "json");
}

TEST(Dcep, DeliveryForEveryChannelType) {
  struct Case {
    std::uint8_t type;
    bool unordered;
    std::uint16_t policy;
  } cases[] = {{0x00, false, SCTP_PR_SCTP_NONE}, {0x80, true, SCTP_PR_SCTP_NONE},
               {0x01, false, SCTP_PR_SCTP_RTX},  {0x81, true, SCTP_PR_SCTP_RTX},
               {0x02, false, SCTP_PR_SCTP_TTL},  {0x82, true, SCTP_PR_SCTP_TTL}};
  // The table shows the rule: the 0x80 bit alone sets unordered, and the low bits choose none, RTX
  // or TTL. pr_value carries reliability (7) only when a policy applies, and is 0 otherwise.
  for (const auto& c : cases) {
    const auto d = dcep::delivery_of(dcep::Open{c.type, 0, 7, "", ""});
    EXPECT_EQ(d.unordered, c.unordered) << int(c.type);
    EXPECT_EQ(d.pr_policy, c.policy) << int(c.type);
    EXPECT_EQ(d.pr_value, c.policy == SCTP_PR_SCTP_NONE ? 0u : 7u) << int(c.type);
  }
}

TEST(Dcep, RejectsMalformedOpens) {
  const Bytes cases[] = {
      {},                                                  // empty
      {0x02},                                              // an ACK
      {0x03, 0x00, 0x00, 0x00},                            // short header
      {0x03, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 0, 0, 'a'},  // label runs past the end
  };
  // Each case must fail: no bytes, a one-byte message of another type, a header cut short, and a
  // label length of 5 with only one label byte present.
  for (const auto& m : cases) EXPECT_FALSE(dcep::parse_open(m));
}

TEST(Dcep, AckAndEmptyIdentifiers) {
  // The ack encodes as the single byte 0x02.
  EXPECT_EQ(dcep::encode_ack(), Bytes{0x02});
  // PPIDs 56 and 57 count as empty-message identifiers; 53 does not.
  EXPECT_TRUE(dcep::is_empty_ppid(56));
  EXPECT_TRUE(dcep::is_empty_ppid(57));
  EXPECT_FALSE(dcep::is_empty_ppid(53));
}
