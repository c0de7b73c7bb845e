/*
 * Parses and formats the numbers and text the native client prints. The number parsers are strict:
 * any stray character gives no value. The formatters spell out NaN and infinities instead of
 * failing. Utf8Check is a byte-level state machine that is_valid_utf8 runs in one go and
 * to_valid_utf8 runs per sequence to repair text, while print_to writes and flushes one line at a
 * time.
 */
#include "client/text.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace lm::client {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The check comes before the multiply, so value never overflows. With max 255 and value 25,
    // digit 6 gives (255-6)/10 = 24 < 25 and is refused, while digit 5 gives 25 and yields 255.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only `a` is folded to lower case, so `b` must be passed in lower case.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

}  // namespace

std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  // A sign before "nan" is read but dropped; the result is a plain NaN.
  if (equals_ignoring_case(rest, "nan")) return std::nan("");
  // from_chars takes no '+' and would take "nan(...)" and "infinity"
  // prefixes; only plain decimal text is left for it here.
  if (rest.empty() || !(std::isdigit(static_cast<unsigned char>(rest.front())) || rest.front() == '.'))
    return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  // Trailing text such as "1.5x" fails the whole input rather than giving the prefix.
  if (end != rest.data() + rest.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity and too small gives zero, like any decimal reader.
    const std::string copy(rest);
    // strtod needs a NUL-terminated string, which a string_view does not promise, hence the copy.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string pad_left(std::string text, std::size_t width) {
  // Width counts characters: every character we pad is ASCII, and the
  // continuation bytes of other text do not count.
  std::size_t chars = 0;
  for (const unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars < width) text.insert(0, width - chars, ' ');
  return text;
}

std::string duration_notation(std::chrono::nanoseconds span) {
  // Negative spans are shown as 0ns.
  const std::uint64_t ns = span.count() < 0 ? 0 : static_cast<std::uint64_t>(span.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* suffix;
  };
  static constexpr Unit units[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xC2\xB5s"}, {1, 0, "ns"}};
  for (const Unit& u : units) {
    // The last unit, of size 1, always matches, so 0 gives "0ns". Any span stops at its largest
    // whole unit: 2'250'000'000 ns is 2 s with 250000000 left, trimmed to "2.25s".
    if (ns < u.size && u.size != 1) continue;
    std::string text = std::to_string(ns / u.size);
    if (u.digits > 0 && ns % u.size != 0) {
      std::string frac = std::to_string(ns % u.size);
      // Leading zeros keep the remainder in place: 5'000'050 ns is 5 ms with 50 left, padded to
      // "000050" and trimmed to "5.00005ms".
      frac.insert(0, static_cast<std::size_t>(u.digits) - frac.size(), '0');
      while (frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + u.suffix;
  }
  return "0ns";
}

void Utf8Check::feed(std::string_view bytes) {
  for (const unsigned char c : bytes) {
    if (bad) return;
    if (pending > 0) {
      // low and high narrow only the first continuation byte after certain lead bytes and are
      // reset right after it.
      if (c < low || c > high) {
        bad = true;
        return;
      }
      --pending;
      low = 0x80;
      high = 0xBF;
      continue;
    }
    if (c < 0x80) continue;
    if (c >= 0xC2 && c <= 0xDF) {
      pending = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      pending = 2;
      if (c == 0xE0) low = 0xA0;   // no overlong three-byte forms
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      pending = 3;
      if (c == 0xF0) low = 0x90;   // no overlong four-byte forms
      if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      // Stray continuation bytes 0x80..0xBF, the leads 0xC0 and 0xC1, and 0xF5 and above end up
      // here.
      bad = true;
    }
  }
}

bool is_valid_utf8(std::string_view bytes) {
  Utf8Check check;
  check.feed(bytes);
  return check.valid();
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Take the longest valid sequence starting here, or one bad byte.
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // Stray continuation bytes and 0xC0/0xC1 get length 2 and fail the check below, so each costs
    // one replacement and advances one byte.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view seq = bytes.substr(i, len);
    // A sequence cut short by the end of input is shorter than len and is replaced byte by byte.
    if (seq.size() == len && is_valid_utf8(seq)) {
      out.append(seq);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

namespace {

// Flushed after every line, so that a pipe or a journal sees each line as
// soon as it is complete.
void print_to(std::FILE* f, std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    // A last piece without a line end is written and flushed as well.
    std::fwrite(text.data(), 1, len, f);
    std::fflush(f);
    text.remove_prefix(len);
  }
}

}  // namespace

void print_out(std::string_view text) { print_to(stdout, text); }
void print_err(std::string_view text) { print_to(stderr, text); }

}  // namespace lm::client
