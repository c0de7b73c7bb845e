#pragma once
// The start-up banner and the host's IPv4 interface list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lm::server {

struct Interface {
  std::string ip;  // dotted IPv4
  bool loopback = false;
  std::string name;
};

// IPv4 addresses of every interface, in enumeration order; empty on failure.
std::vector<Interface> interfaces();

void print_banner(std::uint16_t port, const std::vector<std::uint16_t>& data_ports,
                  std::optional<std::uint16_t> https_port,
                  const std::vector<std::uint16_t>& https_ports);

}  // namespace lm::server
