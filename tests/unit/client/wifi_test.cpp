// Reading the Wi-Fi name and signal from the wireless tools' output.

#include "client/wifi.hpp"

#include <gtest/gtest.h>

namespace lm::client {
namespace {

TEST(Netsh, NameAndSignal) {
  const char* english =
      "\r\nThere is 1 interface on the system:\r\n\r\n"
      "    Name                   : Wi-Fi\r\n"
      "    State                  : connected\r\n"
      "    SSID                   : home\r\n"
      "    BSSID                  : aa:bb:cc:dd:ee:ff\r\n"
      "    Radio type             : 802.11ac\r\n"
      "    Receive rate (Mbps)    : 866.7\r\n"
      "    Signal                 : 87%\r\n"
      "    Profile                : home\r\n";
  // Only the SSID and Signal lines matter here; the BSSID and Profile lines, though they also hold
  // text after a colon, leave the result as "home" and 87.
  const WifiDetails w = parse_netsh(english);
  EXPECT_EQ(w.ssid, "home");
  EXPECT_EQ(w.signal_pct, 87u);
  // The label is padded to a fixed column, then come the name, two spaces, a fixed word and the
  // percent, ending in a newline.
  EXPECT_EQ(wifi_line(w), "  Wi-Fi:            home  \xD1\x81\xD0\xB8\xD0\xB3\xD0\xBD\xD0\xB0\xD0\xBB 87%\n");
}

// Empty SSID values are skipped for the first non-empty one, while each later signal line replaces
// the earlier one; "55 %%" still reads as 55, but "x%" gives no signal and the BSSID key is not
// taken for the SSID.
TEST(Netsh, RulesTable) {
  struct Case {
    const char* output;
    std::optional<std::string> ssid;
    std::optional<std::uint32_t> signal;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"no colon here\n", std::nullopt, std::nullopt},
      {"BSSID : aa:bb\n", std::nullopt, std::nullopt},               // a BSSID never names the network
      {"SSID :\nSSID : second\nSSID : third\n", "second", std::nullopt},  // first non-empty one
      {"Signal : 40%\nSignal : 55 %%\n", std::nullopt, 55u},         // a later signal replaces
      {"Signal : x%\n", std::nullopt, std::nullopt},
      {"Сигнал : 70%\n", std::nullopt, 70u},                           // any language: the '%' decides
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE prints the input of whichever case fails.
    SCOPED_TRACE(c.output);
    const WifiDetails w = parse_netsh(c.output);
    EXPECT_EQ(w.ssid, c.ssid);
    EXPECT_EQ(w.signal_pct, c.signal);
  }
  // A default WifiDetails holds neither field, so any() is false.
  WifiDetails none;
  EXPECT_FALSE(none.any());
  WifiDetails only_signal;
  only_signal.signal_pct = 5;
  // Without a name, wifi_line prints a placeholder sequence in its place and still shows the
  // signal.
  EXPECT_EQ(wifi_line(only_signal), "  Wi-Fi:            \xE2\x80\x94  \xD1\x81\xD0\xB8\xD0\xB3\xD0\xBD\xD0\xB0\xD0\xBB 5%\n");
}

// The C++ source "my\\:net\\\\5G" is the text my\:net\\5G; the parser splits on unescaped colons
// and unescapes both, giving my:net\5G, and only the line whose first field is "yes" counts.
TEST(Nmcli, ActiveLine) {
  const WifiDetails w = parse_nmcli("no:other:40\nyes:my\\:net\\\\5G:72\nno:x:10\n");
  EXPECT_EQ(w.ssid, "my:net\\5G");
  EXPECT_EQ(w.signal_pct, 72u);
  // With no "yes" line nothing is taken from the other lines.
  EXPECT_FALSE(parse_nmcli("no:other:40\n").any());
}

TEST(Iw, InterfacesAndLink) {
  const auto names = parse_iw_interfaces("phy#0\n\tInterface wlp2s0\n\t\tifindex 3\n\t\ttype managed\n");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "wlp2s0");
  const WifiDetails w = parse_iw_link(
      "Connected to aa:bb:cc:dd:ee:ff (on wlp2s0)\n\tSSID: office\n\tfreq: 5180\n\tsignal: -55 dBm\n");
  EXPECT_EQ(w.ssid, "office");
  // Signal maps linearly from -100..-40 dBm onto 0..100: (-55 + 100) / 60 * 100 = 75, and values
  // outside are clamped, so -30 gives 100 and -120 gives 0.
  EXPECT_EQ(w.signal_pct, 75u);  // -55 dBm on the -100..-40 scale
  EXPECT_EQ(parse_iw_link("\tsignal: -30 dBm\n").signal_pct, 100u);
  EXPECT_EQ(parse_iw_link("\tsignal: -120 dBm\n").signal_pct, 0u);
  EXPECT_FALSE(parse_iw_link("Not connected.\n").any());
}

// A program that cannot be started gives nullopt; the program is run directly with its argument
// list, so ';' and '$HOME' are not interpreted.
TEST(CaptureOutput, NoShellAndMissingProgram) {
  EXPECT_EQ(capture_output("lanmetrica-no-such-tool", {}), std::nullopt);
  // Arguments reach the program as they are, shell characters included.
  EXPECT_EQ(capture_output("echo", {"a;b", "$HOME"}), "a;b $HOME\n");
}

}  // namespace
}  // namespace lm::client
