/*
 * Parses an SDP offer in two passes: the first checks that it starts with v=0 and that every line
 * has the form "x=". The second records every m= section, takes the first application section with
 * an SCTP proto as the data channel, and collects ICE, setup and fingerprint attributes at session
 * level and inside that section. Section values win over session values field by field.
 * build_answer then mirrors the offer's sections in order, answers the data channel in the offer's
 * own format (modern or sctpmap) and declines every other section with port 0. candidate_priority
 * ranks the candidates it lists.
 */
#include "rtc/stack/sdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace lm::rtc::sdp {
namespace {

// Splits on LF, drops a trailing CR and skips blank lines: "v=0\r\n\r\ns=-" gives ["v=0", "s=-"].
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Only spaces separate words; runs of them count as one, and tabs stay inside words.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// The whole string must be a decimal that fits in 16 bits: "5000" parses, while "", "5000x" and
// "70000" give nullopt.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  std::uint16_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value must be exactly two words: "sha-256 AB:CD" gives algorithm "sha-256" and digest {0xAB,
// 0xCD}. Each part must be exactly two hex digits, so "AB::CD" or "A:BC" fail, and an empty digest
// fails.
std::optional<Fingerprint> parse_fingerprint(std::string_view value) {
  const auto words = split_words(value);
  if (words.size() != 2) return std::nullopt;
  Fingerprint fp{lower(words[0]), {}};
  std::string_view hex = words[1];
  while (!hex.empty()) {
    const auto part = hex.substr(0, hex.find(':'));
    unsigned byte = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), byte, 16);
    if (part.size() != 2 || ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    fp.digest.push_back(static_cast<std::uint8_t>(byte));
    // min keeps the removal within bounds for the last part, which has no colon after it.
    hex.remove_prefix(std::min(hex.size(), part.size() + 1));
  }
  if (fp.digest.empty()) return std::nullopt;
  return fp;
}

// Attributes that may stand at session level and be overridden per section.
struct Transport {
  std::string ice_ufrag, ice_pwd, setup;
  std::vector<Fingerprint> fingerprints;
};

// Unknown names are ignored. A malformed fingerprint only sets bad, so the missing-data-section
// error is reported ahead of it.
void apply_attribute(Transport& t, std::string_view name, std::string_view value, bool& bad) {
  if (name == "ice-ufrag") t.ice_ufrag = value;
  else if (name == "ice-pwd") t.ice_pwd = value;
  else if (name == "setup") t.setup = value;
  else if (name == "fingerprint") {
    if (auto fp = parse_fingerprint(value)) t.fingerprints.push_back(std::move(*fp));
    else bad = true;
  }
}

}  // namespace

Expected<Offer> parse_offer(std::string_view text) {
  const auto lines = split_lines(text);
  // Blank lines were already dropped, so the first non-empty line must be v=0.
  if (lines.empty() || lines.front() != "v=0")
    return Error{"invalid SDP: the description does not start with v=0"};
  for (auto line : lines)
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
      return Error{"invalid SDP: malformed line \"" + std::string(line.substr(0, 60)) + "\""};

  Offer offer;
  Transport session, media;
  std::optional<std::size_t> data_index;
  std::optional<std::uint16_t> sctp_port_attr, sctpmap_port;
  // 0 means the m= line gave no usable port.
  std::uint16_t mline_port_format = 0;
  bool bad_fingerprint = false;
  bool in_media = false;

  for (auto line : lines) {
    const char kind = line[0];
    const auto value = line.substr(2);
    if (kind == 'm') {
      const auto words = split_words(value);
      if (words.size() < 3) return Error{"invalid SDP: malformed m= line"};
      Section s;
      s.media = words[0];
      s.proto = words[2];
      for (std::size_t i = 3; i < words.size(); ++i) {
        if (!s.formats.empty()) s.formats += ' ';
        s.formats += words[i];
      }
      const bool sctp = s.proto == "UDP/DTLS/SCTP" || s.proto == "DTLS/SCTP" ||
                        s.proto == "TCP/DTLS/SCTP";
      // Only the first application section with an SCTP proto becomes the data channel; later ones
      // are declined in the answer.
      if (s.media == "application" && sctp && !data_index) {
        s.data_channel = true;
        data_index = offer.sections.size();
        // The older DTLS/SCTP form carries the SCTP port as the first format on the m= line.
        offer.legacy_sctpmap = s.proto == "DTLS/SCTP";
        if (offer.legacy_sctpmap && words.size() > 3)
          if (auto p = parse_u16(words[3])) mline_port_format = *p;
      }
      offer.sections.push_back(std::move(s));
      in_media = true;
      continue;
    }
    // Lines other than m= and a= (c=, o=, t= and so on) are skipped.
    if (kind != 'a') continue;
    const auto colon = value.find(':');
    const auto name = value.substr(0, colon);
    const auto attr = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    // Attributes before the first m= line are session-level; the group line only sets the bundle
    // flag.
    if (!in_media) {
      if (name == "group" && attr.starts_with("BUNDLE")) offer.bundle = true;
      apply_attribute(session, name, attr, bad_fingerprint);
      continue;
    }
    auto& section = offer.sections.back();
    // mid is kept for every section, so that declined sections can echo it in the answer.
    if (name == "mid") section.mid = attr;
    if (!section.data_channel) continue;
    apply_attribute(media, name, attr, bad_fingerprint);
    if (name == "sctp-port") {
      sctp_port_attr = parse_u16(attr);
      if (!sctp_port_attr) return Error{"invalid SDP: bad a=sctp-port"};
    } else if (name == "sctpmap") {
      const auto words = split_words(attr);
      if (!words.empty()) sctpmap_port = parse_u16(words[0]);
      if (!sctpmap_port) return Error{"invalid SDP: bad a=sctpmap"};
    }
  }

  // When several problems exist, the checks report them in this order.
  if (!data_index) return Error{"the offer has no data channel (m=application ... SCTP) section"};
  if (bad_fingerprint) return Error{"invalid SDP: malformed a=fingerprint"};
  offer.data_section = *data_index;
  // An empty section value counts as absent, so the session-level value is used instead.
  offer.ice_ufrag = media.ice_ufrag.empty() ? session.ice_ufrag : media.ice_ufrag;
  offer.ice_pwd = media.ice_pwd.empty() ? session.ice_pwd : media.ice_pwd;
  offer.setup = media.setup.empty() ? session.setup : media.setup;
  offer.fingerprints = media.fingerprints.empty() ? session.fingerprints : media.fingerprints;
  if (offer.ice_ufrag.empty() || offer.ice_pwd.empty())
    return Error{"the offer has no ICE credentials (a=ice-ufrag, a=ice-pwd)"};
  if (offer.fingerprints.empty()) return Error{"the offer has no DTLS fingerprint (a=fingerprint)"};
  // The answer always takes the passive role, which an offerer that is itself passive cannot
  // accept.
  if (offer.setup == "passive")
    return Error{"the offer asks us to open DTLS (a=setup:passive); only the passive role is served"};
  // Precedence is a=sctp-port, then a=sctpmap, then the m= format; otherwise Offer's default of
  // 5000 stays. An m= format of 0 counts as absent.
  if (sctp_port_attr) offer.sctp_port = *sctp_port_attr;
  else if (sctpmap_port) offer.sctp_port = *sctpmap_port;
  else if (mline_port_format) offer.sctp_port = mline_port_format;
  return offer;
}

// Component 1 gives 256 - 1 = 255. For a host candidate with preference 65535: (126 << 24) +
// (65535 << 8) + 255 = 2130706431. For server-reflexive at the same preference: 1694498815.
std::uint32_t candidate_priority(bool server_reflexive, std::uint32_t local_preference) {
  const std::uint32_t type_preference = server_reflexive ? 100 : 126;
  return (type_preference << 24) + ((local_preference & 0xFFFF) << 8) + (256 - 1);
}

std::string build_answer(const Offer& offer, const AnswerParams& p) {
  const std::string port = std::to_string(p.port);
  const std::string c_ip = p.candidates.empty() ? "0.0.0.0" : p.candidates.front().ip;
  std::string s;
  s += "v=0\r\n";
  s += "o=- " + std::to_string(p.session_id) + " 2 IN IP4 127.0.0.1\r\n";
  s += "s=-\r\n";
  s += "t=0 0\r\n";
  const auto& data = offer.sections[offer.data_section];
  // Only the data channel's mid is bundled, since every other section is declined.
  if (offer.bundle && !data.mid.empty()) s += "a=group:BUNDLE " + data.mid + "\r\n";
  s += "a=ice-lite\r\n";
  s += "a=msid-semantic: WMS\r\n";
  for (const auto& section : offer.sections) {
    if (!section.data_channel) {
      // Declined: same media, proto and formats, port 0.
      s += "m=" + section.media + " 0 " + section.proto;
      if (!section.formats.empty()) s += " " + section.formats;
      s += "\r\nc=IN IP4 0.0.0.0\r\n";
      if (!section.mid.empty()) s += "a=mid:" + section.mid + "\r\n";
      s += "a=inactive\r\n";
      continue;
    }
    const std::string sctp_port = std::to_string(p.sctp_port);
    // The m= and SCTP port lines follow the offer's format, so an offer using sctpmap gets an
    // answer in that form too.
    if (offer.legacy_sctpmap)
      s += "m=application " + port + " DTLS/SCTP " + sctp_port + "\r\n";
    else
      s += "m=application " + port + " " + section.proto + " webrtc-datachannel\r\n";
    s += "c=IN IP4 " + c_ip + "\r\n";
    if (!section.mid.empty()) s += "a=mid:" + section.mid + "\r\n";
    s += "a=ice-ufrag:" + p.ice_ufrag + "\r\n";
    s += "a=ice-pwd:" + p.ice_pwd + "\r\n";
    s += "a=fingerprint:sha-256 " + p.fingerprint_sha256 + "\r\n";
    s += "a=setup:passive\r\n";
    if (offer.legacy_sctpmap)
      s += "a=sctpmap:" + sctp_port + " webrtc-datachannel 65535\r\n";
    else
      s += "a=sctp-port:" + sctp_port + "\r\n";
    s += "a=max-message-size:" + std::to_string(p.max_message_size) + "\r\n";
    // Each candidate gets a lower local preference than the one before it, so earlier candidates
    // rank higher; foundations count up from 1.
    std::uint32_t local_preference = 65535;
    int foundation = 1;
    for (const auto& c : p.candidates) {
      s += "a=candidate:" + std::to_string(foundation++) + " 1 udp " +
           std::to_string(candidate_priority(c.server_reflexive, local_preference--)) + " " +
           c.ip + " " + port + " typ " + (c.server_reflexive ? "srflx" : "host");
      // Every candidate, and the related port, use the one UDP port.
      if (c.server_reflexive) s += " raddr " + c.related_ip + " rport " + port;
      s += "\r\n";
    }
    s += "a=end-of-candidates\r\n";
  }
  return s;
}

}  // namespace lm::rtc::sdp
