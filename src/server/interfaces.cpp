/*
 * Lists the host's IPv4 addresses as dotted text. Each entry is marked as loopback when its first
 * octet is 127 and keeps the interface name, or an empty name when there is none.
 */
#include "server/banner.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace lm::server {

std::vector<Interface> interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  // When getifaddrs fails, the result is an empty list and there is nothing to free.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    const auto first_octet = static_cast<unsigned>(ntohl(sin->sin_addr.s_addr) >> 24);
    out.push_back(Interface{text, first_octet == 127, it->ifa_name ? it->ifa_name : ""});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace lm::server
