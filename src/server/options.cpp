/*
 * Parses command-line values: an option's value by name, a decimal port, and a "MIN-MAX" port
 * range whose two sides are trimmed of Unicode white space before each is read as a port.
 */
#include "server/options.hpp"

#include <cstdint>

namespace lm::server {

namespace {

// Decodes one UTF-8 code point at s[i]; returns its length (1 on bad input).
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte picks the length: 110xxxxx gives 2, 1110xxxx 3 and 11110xxx 4. Anything else, a
  // stray continuation byte included, counts as one byte.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut short by the end of the text is taken as one byte, so callers always advance
  // and never read past the end.
  if (i + n > s.size()) n = 1;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading.
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = utf8_at(s, i, cp);
    if (!is_unicode_space(cp)) break;
    i += n;
  }
  s.remove_prefix(i);
  // Trailing: walk forward remembering where the last non-space ends.
  std::size_t end = 0;
  for (std::size_t j = 0; j < s.size();) {
    char32_t cp;
    std::size_t n = utf8_at(s, j, cp);
    j += n;
    // For "80 x " end becomes 4, just after "x"; the final space leaves it unchanged, so the
    // result is "80 x".
    if (!is_unicode_space(cp)) end = j;
  }
  return s.substr(0, end);
}

}  // namespace

std::optional<std::string> find_option(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit stops at the first value above 65535, so long digit runs cannot
    // overflow the 32-bit sum. "65536" fails and "+080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<PortRange> parse_port_range(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto lo = parse_port(trim_unicode(text.substr(0, dash)));
  auto hi = parse_port(trim_unicode(text.substr(dash + 1)));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return PortRange{*lo, *hi};
}

}  // namespace lm::server
