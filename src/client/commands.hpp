#pragma once
// The native client commands and the server's UDP echo.

#include "common/error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace lm::client {

Status run_native_test(const std::vector<std::string>& args);
Status run_udp_loss(const std::vector<std::string>& args);

// Echoes every datagram on UDP port `port` back to its sender; runs forever on
// the calling thread. Failures are reported on stderr and end the loop.
void run_udp_echo(std::uint16_t port);

}  // namespace lm::client
