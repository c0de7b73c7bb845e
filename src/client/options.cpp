/*
 * Turns argument vectors into option structs for the test and udp-loss commands. Every lookup is a
 * linear scan of the whole vector, so a name that appears as another option's value also matches.
 * Numeric options fall back to defaults from limits and are clamped. parse_test_options fails only
 * on a missing or malformed --server or a bad --watch, and parse_udp_loss_options only on a
 * missing --server.
 */
#include "client/options.hpp"

#include "client/limits.hpp"
#include "client/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace lm::client {

// Only the first occurrence counts: {"--streams","4","--streams","8"} gives "4".
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
  const auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

bool has_flag(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

// COMPUTERNAME is checked before HOSTNAME. A value that is set but not valid UTF-8 is skipped in
// favour of the next name.
std::string default_label() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && is_valid_utf8(value)) return value;
  }
  return "native";
}

unsigned streams_option(const std::optional<std::string>& value) {
  if (!value) return limits::default_streams;
  const auto n = parse_unsigned(*value);
  if (!n) return limits::default_streams;
  // The clamp is done in 64 bits before narrowing, so a huge count becomes max_streams instead of
  // wrapping around in unsigned.
  return static_cast<unsigned>(std::clamp<std::uint64_t>(*n, limits::min_streams, limits::max_streams));
}

double duration_option(const std::optional<std::string>& value) {
  if (!value) return limits::default_duration_s;
  const auto d = parse_float(*value);
  // Not-a-number is taken as a value that does not parse: it must never
  // reach the phase timer. Infinities clamp like any large value.
  if (!d || std::isnan(*d)) return limits::default_duration_s;
  return std::clamp(*d, limits::min_duration_s, limits::max_duration_s);
}

namespace {

// Strips the six C whitespace characters from both ends, so " 5m\n" reaches the unit check as
// "5m".
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Example: " 1.5m " trims to "1.5m". The m sets the multiplier to 60, and 1.5 × 60 × 1e9 rounds to
// 90000000000 ns. A number without a letter counts as seconds.
Expected<std::chrono::nanoseconds> watch_interval(std::string_view value) {
  const std::string_view trimmed = trim(value);
  std::string_view number = trimmed;
  double multiplier = 1;
  if (!number.empty()) {
    switch (number.back()) {
      case 'm': multiplier = 60; number.remove_suffix(1); break;
      case 'h': multiplier = 3600; number.remove_suffix(1); break;
      case 's': number.remove_suffix(1); break;
      default: break;
    }
  }
  // The message quotes the trimmed text, unit letter included.
  const auto bad = Error{"bad interval: " + std::string(trimmed)};
  const auto n = parse_float(number);
  if (!n || std::isnan(*n)) return bad;
  // Zero and negative values get their own message, separate from text that does not parse.
  if (*n <= 0) return Error{"interval must be > 0"};
  const double ns = std::round(*n * multiplier * 1e9);
  // Anything the clock cannot represent (infinity included) is refused
  // before the loop starts.
  if (!(ns < 9.2e18)) return bad;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// --server is checked first, so its errors take precedence, and --watch is checked last. All other
// options have defaults.
Expected<TestOptions> parse_test_options(const std::vector<std::string>& args) {
  TestOptions o;
  const auto server = option_value(args, "--server");
  if (!server) return Error{"--server IP:PORT is required"};
  auto split = split_host_port(*server);
  if (!split) return Error{split.error()};
  o.server_text = *server;
  o.server = std::move(*split);
  o.streams = streams_option(option_value(args, "--streams"));
  o.duration_s = duration_option(option_value(args, "--duration"));
  o.label = option_value(args, "--label").value_or(default_label());
  // Without --segment the segment is an empty string, never absent.
  o.segment = option_value(args, "--segment").value_or("");
  o.save = has_flag(args, "--save");
  if (const auto w = option_value(args, "--watch")) {
    auto interval = watch_interval(*w);
    if (!interval) return Error{interval.error()};
    o.watch = *interval;
  }
  return o;
}

Expected<UdpLossOptions> parse_udp_loss_options(const std::vector<std::string>& args) {
  UdpLossOptions o;
  const auto server = option_value(args, "--server");
  if (!server) return Error{"--server IP:PORT is required"};
  o.server_text = *server;
  if (const auto v = option_value(args, "--count"))
    o.count = static_cast<std::uint32_t>(parse_unsigned(*v, UINT32_MAX).value_or(limits::default_count));
  if (const auto v = option_value(args, "--size")) {
    const auto n = parse_unsigned(*v);
    o.size = n ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, limits::min_size, limits::max_size))
               : limits::default_size;
  }
  if (const auto v = option_value(args, "--interval"))
    o.interval_ms = parse_unsigned(*v).value_or(limits::default_interval_ms);
  o.label = option_value(args, "--label").value_or("console");
  o.segment = option_value(args, "--segment").value_or("");
  o.save = has_flag(args, "--save");
  return o;
}

}  // namespace lm::client
