#pragma once
// The Wi-Fi network name and signal strength of the client, where a
// wireless tool can report them without privileges: Windows' netsh, or on
// Linux NetworkManager's nmcli or iw. Tools are started directly, never
// through a shell.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lm::client {

struct WifiDetails {
  std::optional<std::string> ssid;
  std::optional<std::uint32_t> signal_pct;
  bool any() const { return ssid.has_value() || signal_pct.has_value(); }
};

// The output of "netsh wlan show interfaces": the first non-empty value of
// a key with "SSID" (not "BSSID") is the name; the last value ending in '%'
// that reads as a number is the signal, whatever the output's language.
WifiDetails parse_netsh(std::string_view output);
// "nmcli -t -f ACTIVE,SSID,SIGNAL device wifi list": the line of the
// active network ("yes:<ssid>:<signal>", ':' and '\' escaped by '\').
WifiDetails parse_nmcli(std::string_view output);
// "iw dev": the wireless interface names.
std::vector<std::string> parse_iw_interfaces(std::string_view output);
// "iw dev <name> link": SSID and the signal in dBm, turned into a percentage
// the way NetworkManager does (-100 dBm and below 0 %, -40 dBm and above 100 %).
WifiDetails parse_iw_link(std::string_view output);

// The "  Wi-Fi: ..." report line, with "—" for a missing part.
std::string wifi_line(const WifiDetails& w);

// Runs `program` with `args` (looked up in PATH, no shell) and returns its
// standard output, or nothing when it cannot be started. Its exit status is
// not looked at; one that does not finish in time is killed.
std::optional<std::string> capture_output(const std::string& program,
                                          const std::vector<std::string>& args);

// Tries netsh, then nmcli, then iw.
WifiDetails wifi_details();

}  // namespace lm::client
