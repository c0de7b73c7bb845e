// Reading offers and writing answers in both data-channel SDP formats.
#include "rtc/stack/sdp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sdp = lm::rtc::sdp;

namespace {

// As Chromium writes it (current format).
const char* chromium_offer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Zx8b\r\n"
    "a=ice-pwd:3Xq4Hm2tXKGJpW8R7vYJ6v1p\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// As aiortc 1.4 writes it (older format, ICE and DTLS after the candidates).
const char* aiortc_offer =
    "v=0\r\n"
    "o=- 4006383070 4006383070 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=application 48562 DTLS/SCTP 5000\r\n"
    "c=IN IP4 192.0.2.2\r\n"
    "a=mid:0\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
    "a=max-message-size:65536\r\n"
    "a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 192.0.2.2 48562 typ host\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:tRHN\r\n"
    "a=ice-pwd:fXG2X5WNPgyIJ3jNkZ4gko\r\n"
    "a=fingerprint:sha-256 84:03:53:4E:F2:61:7A:11:7D:7D:AF:57:15:74:BE:6C:74:25:14:B6:68:3E:85:99:71:07:59:D4:D8:91:A1:8F\r\n"
    "a=setup:actpass\r\n";

// These are the answer inputs shared by both answer tests. Each candidate is {address, flag,
// related address}. The one with flag true and a related address comes out as srflx with raddr and
// rport. Port 40001 appears in the m= line and in every candidate.
sdp::AnswerParams params() {
  sdp::AnswerParams p;
  p.session_id = 42;
  p.ice_ufrag = "UFRG";
  p.ice_pwd = "0123456789abcdefghijklmn";
  p.fingerprint_sha256 = "AA:BB";
  p.port = 40001;
  p.candidates = {{"192.0.2.2", false, {}}, {"127.0.0.1", false, {}}, {"203.0.113.5", true, "192.0.2.2"}};
  p.max_message_size = 262144;
  return p;
}

// Appending CRLF makes the match end at a line end, so "a=mid:0" does not match "a=mid:01". It can
// still match the tail of a longer line.
bool has_line(const std::string& text, const std::string& line) {
  return text.find(line + "\r\n") != std::string::npos;
}

}  // namespace

TEST(Sdp, ReadsTheChromiumOffer) {
  auto o = sdp::parse_offer(chromium_offer);
  // When parsing fails, error() is streamed into the assertion message, so a failing run shows the
  // reason.
  ASSERT_TRUE(o) << o.error();
  EXPECT_FALSE(o->legacy_sctpmap);
  EXPECT_TRUE(o->bundle);
  EXPECT_EQ(o->ice_ufrag, "Zx8b");
  EXPECT_EQ(o->ice_pwd, "3Xq4Hm2tXKGJpW8R7vYJ6v1p");
  EXPECT_EQ(o->setup, "actpass");
  EXPECT_EQ(o->sctp_port, 5000);
  ASSERT_EQ(o->sections.size(), 1u);
  EXPECT_EQ(o->sections[0].mid, "0");
  ASSERT_EQ(o->fingerprints.size(), 1u);
  EXPECT_EQ(o->fingerprints[0].algorithm, "sha-256");
  // The fingerprint's colon-separated hex pairs become 32 raw bytes. The first and last byte are
  // checked, so both ends of the conversion are covered.
  ASSERT_EQ(o->fingerprints[0].digest.size(), 32u);
  EXPECT_EQ(o->fingerprints[0].digest[0], 0x7B);
  EXPECT_EQ(o->fingerprints[0].digest[31], 0x08);
}

TEST(Sdp, ReadsTheAiortcOffer) {
  auto o = sdp::parse_offer(aiortc_offer);
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->legacy_sctpmap);
  EXPECT_EQ(o->ice_ufrag, "tRHN");
  // This offer has no a=sctp-port line, yet sctp_port still reads 5000, the number in both its m=
  // line and its a=sctpmap.
  EXPECT_EQ(o->sctp_port, 5000);
  EXPECT_EQ(o->sections[0].mid, "0");
  EXPECT_EQ(o->fingerprints.at(0).digest.at(0), 0x84);
}

TEST(Sdp, AnswerMirrorsTheCurrentFormat) {
  auto o = sdp::parse_offer(chromium_offer);
  ASSERT_TRUE(o);
  // The answer follows the offer's format. Setup becomes passive against actpass, and c= takes the
  // first candidate's address.
  const auto a = sdp::build_answer(*o, params());
  EXPECT_EQ(a.rfind("v=0\r\n", 0), 0u);
  // Candidates are numbered from 1 in params order. Their priorities fall by 256 per position:
  // 2130706431 − 256 = 2130706175. The srflx one is 512 below candidate_priority(true, 65535) =
  // 1694498815.
  for (const char* line :
       {"a=group:BUNDLE 0", "a=ice-lite", "m=application 40001 UDP/DTLS/SCTP webrtc-datachannel",
        "c=IN IP4 192.0.2.2", "a=mid:0", "a=ice-ufrag:UFRG", "a=ice-pwd:0123456789abcdefghijklmn",
        "a=fingerprint:sha-256 AA:BB", "a=setup:passive", "a=sctp-port:5000",
        "a=max-message-size:262144",
        "a=candidate:1 1 udp 2130706431 192.0.2.2 40001 typ host",
        "a=candidate:2 1 udp 2130706175 127.0.0.1 40001 typ host",
        "a=candidate:3 1 udp 1694498303 203.0.113.5 40001 typ srflx raddr 192.0.2.2 rport 40001",
        "a=end-of-candidates"})
    EXPECT_TRUE(has_line(a, line)) << line << "\n" << a;
  // An answer in the current format must not carry any sctpmap text.
  EXPECT_EQ(a.find("sctpmap"), std::string::npos);
  // ICE-lite comes before the media section (a session attribute).
  EXPECT_LT(a.find("a=ice-lite"), a.find("m=application"));
}

TEST(Sdp, AnswerMirrorsTheOlderFormat) {
  auto o = sdp::parse_offer(aiortc_offer);
  ASSERT_TRUE(o);
  const auto a = sdp::build_answer(*o, params());
  // For the older format the answer keeps the DTLS/SCTP m= line with 5000 as its format, and
  // copies the sctpmap line with 65535.
  for (const char* line : {"m=application 40001 DTLS/SCTP 5000", "a=sctpmap:5000 webrtc-datachannel 65535",
                           "a=mid:0", "a=setup:passive", "a=ice-lite", "a=end-of-candidates"})
    EXPECT_TRUE(has_line(a, line)) << line << "\n" << a;
  // In the older format the answer has no a=sctp-port line.
  EXPECT_EQ(a.find("a=sctp-port"), std::string::npos);
}

TEST(Sdp, OtherSectionsAreDeclinedInOrder) {
  std::string offer = chromium_offer;
  // An audio section with mid "a" is inserted ahead of the data section, which makes the data
  // section index 1.
  offer.insert(offer.find("m=application"),
               "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:a\r\n");
  auto o = sdp::parse_offer(offer);
  ASSERT_TRUE(o) << o.error();
  ASSERT_EQ(o->sections.size(), 2u);
  EXPECT_EQ(o->data_section, 1u);
  const auto a = sdp::build_answer(*o, params());
  // The unserved section is answered with port 0 and keeps its place ahead of the data section.
  // BUNDLE lists only the data section's mid.
  EXPECT_TRUE(has_line(a, "m=audio 0 UDP/TLS/RTP/SAVPF 111")) << a;
  EXPECT_LT(a.find("m=audio"), a.find("m=application"));
  EXPECT_TRUE(has_line(a, "a=group:BUNDLE 0"));
}

TEST(Sdp, SessionLevelCredentialsAreUsed) {
  const std::string offer =
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=ice-ufrag:abcd\na=ice-pwd:0123456789012345678901\n"
      "a=fingerprint:sha-1 01:02\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=sctp-port:5001\n";
  auto o = sdp::parse_offer(offer);  // bare line feeds are accepted too
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->ice_ufrag, "abcd");
  EXPECT_EQ(o->sctp_port, 5001);
  EXPECT_EQ(o->fingerprints.at(0).algorithm, "sha-1");
  // With no a=setup line, setup reads as an empty string. With no a=group line, bundle is false.
  EXPECT_EQ(o->setup, "");
  EXPECT_FALSE(o->bundle);
}

TEST(Sdp, RejectsOffersItCannotServe) {
  std::string no_data = chromium_offer;
  // Each mutation removes one thing the parser needs. no_data turns the only application section
  // into audio.
  no_data.replace(no_data.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"),
                  std::string("m=application 9 UDP/DTLS/SCTP webrtc-datachannel").size(),
                  "m=audio 9 UDP/TLS/RTP/SAVPF 111");
  std::string no_ice = chromium_offer;
  // Erasing from a=ice-pwd up to a=ice-options removes the whole password line together with its
  // CRLF.
  no_ice.erase(no_ice.find("a=ice-pwd"), no_ice.find("a=ice-options") - no_ice.find("a=ice-pwd"));
  std::string no_fingerprint = chromium_offer;
  no_fingerprint.erase(no_fingerprint.find("a=fingerprint"),
                       no_fingerprint.find("a=setup") - no_fingerprint.find("a=fingerprint"));
  std::string passive = chromium_offer;
  // Replacing the 7 characters "actpass" with "passive" asks this side to be the DTLS client.
  passive.replace(passive.find("actpass"), 7, "passive");
  std::string bad_fp = chromium_offer;
  // Replaces two hex digits with characters that are not hex, while the length of the line stays
  // the same.
  bad_fp.replace(bad_fp.find("7B:8B"), 5, "7B:XZ");
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "v=0"},
      {"not SDP", "hello world", "v=0"},
      {"JSON", "{\"type\":\"offer\",\"sdp\":\"v=0\"}", "v=0"},
      {"garbage line", "v=0\r\nthis is not sdp\r\n", "malformed line"},
      {"no data channel", no_data, "no data channel"},
      {"no ICE password", no_ice, "ICE credentials"},
      {"no fingerprint", no_fingerprint, "fingerprint"},
      {"asks us to be DTLS client", passive, "passive"},
      {"bad fingerprint hex", bad_fp, "fingerprint"},
  };
  for (const auto& c : cases) {
    auto o = sdp::parse_offer(c.text);
    ASSERT_FALSE(o) << c.name;
    // Only a substring of the error is required. For example, the empty, plain-text and JSON
    // inputs all have to mention "v=0".
    EXPECT_NE(o.error().find(c.error), std::string::npos) << c.name << ": " << o.error();
  }
}

TEST(Sdp, CandidatePriorities) {
  // Host at local preference 65535 gives 2130706431 and srflx gives 1694498815. Even a host at 0
  // must outrank the best srflx.
  EXPECT_EQ(sdp::candidate_priority(false, 65535), 2130706431u);
  EXPECT_EQ(sdp::candidate_priority(true, 65535), 1694498815u);
  EXPECT_GT(sdp::candidate_priority(false, 0), sdp::candidate_priority(true, 65535));
}
