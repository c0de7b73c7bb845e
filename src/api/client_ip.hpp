#pragma once
// Who the client is: its address as the server sees it, and a host name for
// that address when one can be found.

#include "http/message.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace lm::api {

// "x-real-ip", then the first element of "x-forwarded-for", then the TCP
// peer. A header that is not plain visible ASCII or does not hold an address
// counts as absent. IPv4-mapped IPv6 addresses are given as IPv4.
boost::asio::ip::address client_ip(const http::Request& req);

// A host name for `ip`; blocks (it may run a child program), so callers run
// it on the blocking pool. Loopback: COMPUTERNAME, then HOSTNAME. Otherwise
// "nbtstat -A"; where that program does not exist, "nmblookup -A" and then a
// reverse DNS look-up, together bounded by kFallbackLookupBudget.
std::optional<std::string> resolve_hostname(const boost::asio::ip::address& ip);

// The name in a NetBIOS status listing (nbtstat or nmblookup output): the
// first word of the first line holding "<00>" whose first word is not "-".
std::optional<std::string> netbios_name_from_listing(std::string_view output);

// Bytes as UTF-8 text, invalid sequences replaced with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace lm::api
