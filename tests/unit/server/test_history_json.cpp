// JSON writing rules: float text, strings, compact and pretty layouts, the
// strict parser, and the local time text.

#include "common/json.hpp"
#include "common/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>

namespace {

using nlohmann::json;

// Whole values keep ".0", magnitudes from 1e-5 to 1e15 print as plain decimals and all others as a
// bare exponent; for example, 1e15 gives "1000000000000000.0" but 1e16 gives "1e16", and negative
// zero keeps its sign.
TEST(FormatDouble, ShortestTextWithPointOrExponent) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {8.0, "8.0"},
      {0.5, "0.5"},
      {1.25, "1.25"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {93.456, "93.456"},
      {-12.5, "-12.5"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(lm::format_double(c.v), c.text) << c.text;
}

TEST(FormatDouble, ReadsBackToTheSameValue) {
  // A fixed seed replays the same 20000 bit patterns on every run, so a failure reproduces.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Raw bit patterns reach subnormals and extreme exponents; NaN and infinities are skipped
    // because they have no JSON number text.
    if (!std::isfinite(v)) continue;
    const std::string text = lm::format_double(v);
    // strtod of the text must give back the exact same double, so the short form loses nothing.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    // A point or an exponent in every text keeps it distinct from integer text.
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

TEST(JsonText, StringsEscapeOnlyWhatJsonRequires) {
  std::string out;
  lm::append_json_string(out, "a\"b\\c\n\t\r\b\f\x01\x1f/\x7f Привет €");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f/\x7f Привет €\"");
}

TEST(JsonText, CompactKeepsIntegerKindsAndSortsKeys) {
  const json v = json::parse(R"({"z":1,"a":[1,-2,3.0,0.5,true,null,"x"],"m":{"b":{},"a":[]},"big":18446744073709551615})");
  // Keys are sorted at every depth, 3.0 keeps its point, and the largest uint64 prints whole.
  EXPECT_EQ(lm::json_compact(v),
            R"({"a":[1,-2,3.0,0.5,true,null,"x"],"big":18446744073709551615,"m":{"a":[],"b":{}},"z":1})");
}

TEST(JsonText, PrettyLayout) {
  const json v = json::parse(R"({"b":[1,{"x":"y"}],"a":{},"c":[]})");
  std::string out;
  lm::append_json_pretty(out, v, 0);
  // The layout uses two spaces per level, ": " after keys, sorted keys, empty containers on one
  // line and no final newline.
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"y\"\n"
            "    }\n"
            "  ],\n"
            "  \"c\": []\n"
            "}");
  out.clear();
  lm::append_json_pretty(out, json::array(), 0);
  EXPECT_EQ(out, "[]");
}

TEST(JsonText, MembersKeepTheGivenOrder) {
  std::string out;
  // Unlike json_compact, members keep the order they are given in.
  lm::append_json_members(out, {{"z", 1}, {"a", nullptr}});
  EXPECT_EQ(out, R"({"z":1,"a":null})");
}

TEST(StrictParse, RefusesRepeatedMembersAndHugeNumbers) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"([{"a":1},{"a":2}])", true},
      {R"({"a":{"a":1}})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"os":"a","os":"b"}})", false},
      {R"([{"k":[{"q":1,"q":1}]}])", false},
      {R"({"a":1e400})", false},
      {R"({"a":-1e400})", false},
      {R"({"a":1e308})", true},
      {R"({"a":)", false},
      {"", false},
      {"[] x", false},
  };
  // Duplicates fail at any depth but only within one object; 1e400 overflows a double and fails,
  // while 1e308 passes.
  for (const auto& c : cases) EXPECT_EQ(lm::parse_json_strict(c.text).ok(), c.ok) << c.text;
  EXPECT_EQ(lm::parse_json_strict(R"({"ping_ms":1,"ping_ms":2})").error(), "duplicate field `ping_ms`");
}

TEST(LocalTime, NowStringPattern) {
  // Only the shape of the text is checked, since the clock moves between calls.
  EXPECT_TRUE(std::regex_match(lm::now_string(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
      << lm::now_string();
  EXPECT_TRUE(std::regex_match(lm::local_time_text("%Y%m%d-%H%M%S"), std::regex(R"(\d{8}-\d{6})")));
}

}  // namespace
