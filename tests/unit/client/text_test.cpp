// Number parsing and formatting, the duration notation and the UTF-8 rules.

#include "client/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

namespace lm::client {
namespace {

using namespace std::chrono_literals;

// Whole counts stay in one unit (5400s is not turned into larger units), fractions keep only their
// significant digits (2250ms gives 2.25s, 1001ms gives 1.001s), a span under one unit of the next
// size stays in the smaller one (999ns), and nanosecond precision survives in seconds
// (1000000001ns).
TEST(DurationNotation, Table) {
  struct Case {
    std::chrono::nanoseconds span;
    const char* text;
  };
  const Case cases[] = {
      {600s, "600s"},          {5400s, "5400s"},     {500ms, "500ms"},        {2250ms, "2.25s"},
      {1s, "1s"},              {1500us, "1.5ms"},    {1001ms, "1.001s"},      {1ns, "1ns"},
      {999ns, "999ns"},        {1500ns, "1.5\xC2\xB5s"}, {1000000001ns, "1.000000001s"},
      {0ns, "0ns"},            {30s, "30s"},
  };
  // Each span must give exactly its text, so any extra zero, space or unit change fails the case.
  for (const auto& c : cases) EXPECT_EQ(duration_notation(c.span), c.text);
}

TEST(Fixed, RoundingAndNonFinite) {
  EXPECT_EQ(fixed(0.125, 2), "0.12");  // exact ties go to even
  EXPECT_EQ(fixed(0.375, 2), "0.38");
  EXPECT_EQ(fixed(2.5, 0), "2");
  EXPECT_EQ(fixed(66.45, 1), "66.5");  // stored just above the tie
  EXPECT_EQ(fixed(95, 0), "95");
  EXPECT_EQ(fixed(0, 2), "0.00");
  // Non-finite values ignore the digit count and give fixed words: NaN, inf and -inf.
  EXPECT_EQ(fixed(std::nan(""), 2), "NaN");
  EXPECT_EQ(fixed(HUGE_VAL, 1), "inf");
  EXPECT_EQ(fixed(-HUGE_VAL, 1), "-inf");
  // pad_left only adds spaces on the left up to the width and never cuts a longer string, so
  // "12345678.9" stays whole at width 7.
  EXPECT_EQ(pad_left("3.5", 7), "    3.5");
  EXPECT_EQ(pad_left("12345678.9", 7), "12345678.9");
  EXPECT_EQ(pad_left("NaN", 5), "  NaN");
}

// parse_unsigned takes one optional plus sign and leading zeros, and refuses a lone sign, minus,
// surrounding spaces, a decimal point and a hex prefix.
TEST(ParseNumbers, Table) {
  EXPECT_EQ(parse_unsigned("+7"), 7u);
  EXPECT_EQ(parse_unsigned("007"), 7u);
  EXPECT_EQ(parse_unsigned("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_unsigned("18446744073709551616"), std::nullopt);
  // The second argument is an inclusive upper bound: with 65535 allowed, 65536 fails.
  EXPECT_EQ(parse_unsigned("65536", 65535), std::nullopt);
  for (const char* bad : {"", "+", "-1", "1 ", " 1", "1.0", "0x1"}) EXPECT_EQ(parse_unsigned(bad), std::nullopt) << bad;

  EXPECT_EQ(parse_float("1.5"), 1.5);
  EXPECT_EQ(parse_float("+2"), 2);
  EXPECT_EQ(parse_float("-2e1"), -20);
  EXPECT_EQ(parse_float("5."), 5);
  EXPECT_EQ(parse_float("Infinity"), HUGE_VAL);
  // Overflow gives infinity rather than failure, while a lone dot, an exponent without digits, a
  // comma, a NaN payload, two signs, hex and a trailing space fail.
  EXPECT_EQ(parse_float("1e999"), HUGE_VAL);
  EXPECT_TRUE(std::isnan(*parse_float("nan")));
  for (const char* bad : {"", ".", "e5", "1e", "1,5", "nan(1)", "+-1", "0x10", "1 "}) EXPECT_EQ(parse_float(bad), std::nullopt) << bad;
}

TEST(Utf8, ValidityAndReplacement) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xD1\x81\xD0\xB8\xD0\xB3\xD0\xBD\xD0\xB0\xD0\xBB"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("ab\xE2\x82"));        // cut short
  // Utf8Check keeps an unfinished sequence between feed calls, so valid() judges the joined
  // stream.
  Utf8Check pieces;  // a sequence split across two reads is still valid
  pieces.feed("x\xE2\x82");
  pieces.feed("\xAC");
  EXPECT_TRUE(pieces.valid());
  // The literal is split after \xFF because "\xFFb" would read b as a further hex digit; the bad
  // byte becomes a three-byte replacement sequence while valid input passes unchanged.
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

}  // namespace
}  // namespace lm::client
