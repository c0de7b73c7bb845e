#pragma once
// Reading and writing numbers and text the way the native clients show them:
// strict decimal parsing, fixed-point figures (NaN and inf spelled out),
// right-aligned fields, the duration notation of the watch header, and a
// UTF-8 check for answers and environment values.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lm::client {

// An optional '+' then one or more ASCII digits, nothing else, value within
// `max`. "-0", " 1", "1 " and "" are refused.
std::optional<std::uint64_t> parse_unsigned(std::string_view text,
                                             std::uint64_t max = UINT64_MAX);

// A decimal floating-point number: optional sign, digits with an optional
// point and exponent, or inf / infinity / nan in any letter case. No white
// space, no hexadecimal form.
std::optional<double> parse_float(std::string_view text);

// `value` with `decimals` digits after the point, rounded to nearest (ties
// to even on the exact binary value); "NaN", "inf" and "-inf" otherwise.
std::string fixed(double value, int decimals);

// `text` right-aligned in a field of `width` characters; longer text widens
// the field.
std::string pad_left(std::string text, std::size_t width);

// A time span as a whole number of the largest unit that fits (s, ms, µs,
// ns), with the rest as decimals and trailing zeros dropped: 600s, 2.25s,
// 500ms, 1.5µs, 7ns.
std::string duration_notation(std::chrono::nanoseconds span);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF),
// fed in pieces so that a long answer never has to be kept whole.
struct Utf8Check {
  int pending = 0;              // continuation bytes still expected
  unsigned char low = 0x80;     // allowed range of the next continuation byte
  unsigned char high = 0xBF;
  bool bad = false;
  void feed(std::string_view bytes);
  bool valid() const { return !bad && pending == 0; }
};
bool is_valid_utf8(std::string_view bytes);
// `bytes` with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// One line on standard output (or error), flushed at once so that progress
// reaches a pipe or a journal as it happens.
void print_out(std::string_view text);
void print_err(std::string_view text);

}  // namespace lm::client
