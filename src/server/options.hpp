#pragma once
// Command-line option lookup shared by the server and the clients.

#include "server/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lm::server {

// The value after the first argument equal to `name`; absent when the option
// is missing or is the last argument. The value is taken verbatim.
std::optional<std::string> find_option(const std::vector<std::string>& args, std::string_view name);

// An unsigned 16-bit decimal: optional leading '+', then digits only.
std::optional<std::uint16_t> parse_port(std::string_view text);

// "MIN-MAX", split at the first '-', each side trimmed; MIN <= MAX.
std::optional<PortRange> parse_port_range(std::string_view text);

}  // namespace lm::server
