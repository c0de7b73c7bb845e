// Option lookup, clamping and defaults of `test` and `udp-loss`, and the
// --watch interval rule.

#include "client/options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace lm::client {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The value is the argument after the first match, even when that argument looks like a flag, and
// a name in the last position has none. has_flag needs an exact match.
TEST(OptionLookup, FirstOccurrenceNextArgumentLastIsAbsent) {
  EXPECT_EQ(option_value({"--label", "a", "--label", "b"}, "--label"), "a");
  EXPECT_EQ(option_value({"--label", "--save"}, "--label"), "--save");
  EXPECT_EQ(option_value({"x", "--label"}, "--label"), std::nullopt);
  EXPECT_EQ(option_value({}, "--label"), std::nullopt);
  EXPECT_TRUE(has_flag({"--label", "--save"}, "--save"));
  EXPECT_FALSE(has_flag({"--saved"}, "--save"));
}

TEST(TestOptions, Streams) {
  struct Case {
    std::optional<std::string> value;
    unsigned expected;
  };
  // Streams accept an unsigned number with an optional plus sign and clamp it to 1..64.
  // Unparsable, negative or overflowing text falls back to 8.
  const Case cases[] = {{std::nullopt, 8}, {"0", 1}, {"1", 1}, {"+16", 16}, {"64", 64}, {"100", 64},
                        {"abc", 8},        {"-3", 8}, {"", 8},  {"99999999999999999999999", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    EXPECT_EQ(streams_option(c.value), c.expected);
  }
}

TEST(TestOptions, Duration) {
  struct Case {
    std::optional<std::string> value;
    double expected;
  };
  // Duration clamps to 2..60 seconds, so inf gives 60, -inf gives 2 and .5 gives 2. NaN, a leading
  // space, hex and other text give the default 8, so the result is always finite.
  const Case cases[] = {{std::nullopt, 8}, {"1", 2},     {"2.5", 2.5}, {"90", 60},   {"inf", 60},
                        {"-inf", 2},       {"x", 8},     {"nan", 8},   {"NaN", 8},   {"", 8},
                        {"+3", 3},         {"1e1", 10},  {".5", 2},    {" 5", 8},    {"0x10", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    const double d = duration_option(c.value);
    EXPECT_TRUE(std::isfinite(d));
    EXPECT_EQ(d, c.expected);
  }
}

TEST(TestOptions, WatchIntervalRule) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds expected;
    const char* error;
  };
  // An interval is a number with an optional unit s, m or h, where no unit means seconds, and
  // surrounding spaces are trimmed; 1.5h is 5400 s. Other units, ms included, as well as nan, inf
  // and overflow give bad interval with the trimmed text. Zero, -0 and negative values give their
  // own error instead.
  const Case cases[] = {
      {"10m", 600s, nullptr},
      {"30", 30s, nullptr},
      {"1.5h", 5400s, nullptr},
      {"0.5", 500ms, nullptr},
      {"2.25s", 2250ms, nullptr},
      {"  45s ", 45s, nullptr},
      {"10ms", 0s, "bad interval: 10ms"},
      {"10x", 0s, "bad interval: 10x"},
      {" 10x ", 0s, "bad interval: 10x"},
      {"", 0s, "bad interval: "},
      {"m", 0s, "bad interval: m"},
      {"0", 0s, "interval must be > 0"},
      {"-5m", 0s, "interval must be > 0"},
      {"-0", 0s, "interval must be > 0"},
      {"nan", 0s, "bad interval: nan"},
      {"inf", 0s, "bad interval: inf"},
      {"1e300h", 0s, "bad interval: 1e300h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto r = watch_interval(c.value);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

// Both host-name variables are cleared, so the default label falls back to native.
TEST(TestOptions, WholeCommandLine) {
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
  struct Case {
    Args args;
    const char* error;
  };
  // --server as the last argument has no value and counts as missing. Address and --watch errors
  // come out of the whole parse unchanged.
  const Case errors[] = {
      {{}, "--server IP:PORT is required"},
      {{"--streams", "4", "--server"}, "--server IP:PORT is required"},
      {{"--server", "10.0.0.5"}, "expected IP:PORT"},
      {{"--server", "10.0.0.5:"}, "bad port"},
      {{"--server", "h:1", "--watch", "10ms"}, "bad interval: 10ms"},
      {{"--server", "h:1", "--watch", "0"}, "interval must be > 0"},
  };
  for (const auto& c : errors) {
    const auto r = parse_test_options(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }

  // The defaults are 8 streams, 8 seconds, label native, empty segment, no save and no watch.
  const auto d = parse_test_options({"--server", "10.0.0.5:8080"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->server.host, "10.0.0.5");
  EXPECT_EQ(d->server.port, 8080);
  EXPECT_EQ(d->streams, 8u);
  EXPECT_EQ(d->duration_s, 8);
  EXPECT_EQ(d->label, "native");
  EXPECT_EQ(d->segment, "");
  EXPECT_FALSE(d->save);
  EXPECT_FALSE(d->watch);

  // --label takes --save as its value, yet --save still counts as set because has_flag matches it
  // anywhere.
  const auto o = parse_test_options({"--label", "--save", "--server", "h:9", "--segment", "lab", "--watch"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->label, "--save");
  EXPECT_TRUE(o->save);
  EXPECT_EQ(o->segment, "lab");
  EXPECT_FALSE(o->watch);  // --watch as the last argument is ignored
  EXPECT_EQ(o->server_text, "h:9");
}

// COMPUTERNAME wins over HOSTNAME, and an empty value is used as is. Bytes that are not valid text
// are passed over in favour of HOSTNAME, and with neither set the label is native.
TEST(TestOptions, DefaultLabelFromEnvironment) {
  ::unsetenv("COMPUTERNAME");
  ::setenv("HOSTNAME", "box", 1);
  EXPECT_EQ(default_label(), "box");
  ::setenv("COMPUTERNAME", "PC1", 1);
  EXPECT_EQ(default_label(), "PC1");
  ::setenv("COMPUTERNAME", "", 1);
  EXPECT_EQ(default_label(), "");
  ::setenv("COMPUTERNAME", "\xff\xfe", 1);  // not text: passed over
  EXPECT_EQ(default_label(), "box");
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
  EXPECT_EQ(default_label(), "native");
}

TEST(UdpLossOptions, Table) {
  struct Case {
    Args args;
    std::uint32_t count;
    std::size_t size;
    std::uint64_t interval;
  };
  // count parses as a 32-bit unsigned number with 200 as the fallback. size clamps to 4..1400 with
  // 64 as the fallback. interval_ms falls back to 20, and a zero count or interval is kept.
  const Case cases[] = {
      {{"--server", "h:1"}, 200, 64, 20},
      {{"--server", "h:1", "--count", "0", "--size", "2", "--interval", "0"}, 0, 4, 0},
      {{"--server", "h:1", "--count", "+30", "--size", "9000", "--interval", "5"}, 30, 1400, 5},
      {{"--server", "h:1", "--count", "x", "--size", "x", "--interval", "x"}, 200, 64, 20},
      {{"--server", "h:1", "--count", "4294967296", "--size", "-1", "--interval", "-1"}, 200, 64, 20},
      {{"--server", "h:1", "--count", "4294967295", "--size", "1400"}, 4294967295u, 1400, 20},
  };
  for (const auto& c : cases) {
    const auto r = parse_udp_loss_options(c.args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, c.count);
    EXPECT_EQ(r->size, c.size);
    EXPECT_EQ(r->interval_ms, c.interval);
    EXPECT_EQ(r->label, "console");
    EXPECT_FALSE(r->save);
  }
  // Without --server, udp-loss fails with the same message as test.
  const auto missing = parse_udp_loss_options({"--count", "5"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "--server IP:PORT is required");
  // The server text is kept as typed; it is split only when saving.
  const auto unsplit = parse_udp_loss_options({"--server", "no-port", "--save", "--label", "x"});
  ASSERT_TRUE(unsplit);
  EXPECT_EQ(unsplit->server_text, "no-port");
  EXPECT_TRUE(unsplit->save);
  EXPECT_EQ(unsplit->label, "x");
}

}  // namespace
}  // namespace lm::client
