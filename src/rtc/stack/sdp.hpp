#pragma once
// SDP as our ICE-lite data-channel peer needs it: read what matters from an
// offer and write the answer in the offer's own format (the current
// "UDP/DTLS/SCTP webrtc-datachannel" + a=sctp-port, or the older
// "DTLS/SCTP <port>" + a=sctpmap that aiortc offers).

#include "common/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lm::rtc::sdp {

struct Fingerprint {
  std::string algorithm;              // lower case, e.g. "sha-256"
  std::vector<std::uint8_t> digest;   // the raw hash bytes
};

// One m= section of the offer.
struct Section {
  std::string media;   // "application", "audio", ...
  std::string proto;   // "UDP/DTLS/SCTP", "DTLS/SCTP", "UDP/TLS/RTP/SAVPF", ...
  std::string formats; // everything after the proto on the m= line
  std::string mid;     // empty when the section has none
  bool data_channel = false;
};

struct Offer {
  std::vector<Section> sections;
  std::size_t data_section = 0;  // index of the data-channel section in `sections`
  bool legacy_sctpmap = false;   // "DTLS/SCTP <port>" with a=sctpmap
  bool bundle = false;           // the offer has an a=group:BUNDLE line
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<Fingerprint> fingerprints;
  std::string setup;             // "actpass", "active", "passive" (empty when absent)
  std::uint16_t sctp_port = 5000;
};

// Parses the offer text; the error says what is missing or malformed.
Expected<Offer> parse_offer(std::string_view text);

struct Candidate {
  std::string ip;
  bool server_reflexive = false;  // typ srflx raddr <related_ip> rport <port>
  std::string related_ip;
};

struct AnswerParams {
  std::uint64_t session_id = 0;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_sha256;  // "AB:CD:..."
  std::uint16_t port = 0;          // the peer's one UDP port, for every candidate
  std::vector<Candidate> candidates;
  std::uint16_t sctp_port = 5000;
  std::size_t max_message_size = 0;
};

// The answer: ICE-lite, DTLS passive, every candidate and end-of-candidates;
// sections other than the data channel are declined (port 0).
std::string build_answer(const Offer& offer, const AnswerParams& params);

// ICE candidate priority (RFC 8445, 5.1.2.1) for component 1.
std::uint32_t candidate_priority(bool server_reflexive, std::uint32_t local_preference);

}  // namespace lm::rtc::sdp
