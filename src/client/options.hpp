#pragma once
// The options of `test` and `udp-loss`. An option's value is the argument
// right after its first occurrence, whatever that argument is; an option
// given only as the last argument is absent; "--save" counts wherever it
// stands. Numbers that do not parse take their defaults and are clamped to
// their ranges, so only the server address and the watch interval can fail.

#include "client/limits.hpp"
#include "client/plumbing.hpp"
#include "common/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lm::client {

std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name);
bool has_flag(const std::vector<std::string>& args, std::string_view name);

struct TestOptions {
  std::string server_text;  // as typed, for the watch header
  HostPort server;
  unsigned streams = limits::default_streams;
  double duration_s = limits::default_duration_s;
  std::string label;
  std::string segment;
  bool save = false;
  std::optional<std::chrono::nanoseconds> watch;  // the pause between passes
};

// The device label when --label is absent: COMPUTERNAME, else HOSTNAME,
// else "native"; a value that is not valid text is passed over.
std::string default_label();

unsigned streams_option(const std::optional<std::string>& value);
double duration_option(const std::optional<std::string>& value);
// The --watch interval: a decimal number of seconds with an optional unit
// letter s, m or h. Errors: "bad interval: {trimmed value}" (also for
// not-a-number, infinite and too large values), "interval must be > 0".
Expected<std::chrono::nanoseconds> watch_interval(std::string_view value);

Expected<TestOptions> parse_test_options(const std::vector<std::string>& args);

struct UdpLossOptions {
  std::string server_text;  // used unchanged for the UDP connection
  std::uint32_t count = limits::default_count;
  std::size_t size = limits::default_size;
  std::uint64_t interval_ms = limits::default_interval_ms;
  std::string label = "console";
  std::string segment;
  bool save = false;
};

Expected<UdpLossOptions> parse_udp_loss_options(const std::vector<std::string>& args);

}  // namespace lm::client
