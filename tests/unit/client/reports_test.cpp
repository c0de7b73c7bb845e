// What the commands print and post: result block, watch line and flag,
// udp-loss statistics and progress, and the JSON bodies of --save.

#include "client/native_test.hpp"
#include "client/result_json.hpp"
#include "client/udp_loss.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

namespace lm::client {
namespace {

// 941.25, 0.125, 3.25 and 2.75 are exact halfway cases, and the expected texts round them to even:
// 941.2, 0.12, 3.2 and 2.8.
NativeResult sample_result() {
  NativeResult r;
  r.download_mbps = 941.25;
  r.upload_mbps = 87.5;
  r.ping_ms = 0.5;
  r.jitter_ms = 0.125;
  r.loss_pct = 0;
  r.dl_loaded_ms = 3.25;
  r.ul_loaded_ms = 1.5;
  r.bufferbloat_ms = 2.75;
  return r;
}

// Each line is a two-space indent and a label padded to 19 columns, between two 60-dash rulers.
// Speeds and loaded figures get one decimal, and ping, jitter and loss get two. Bufferbloat always
// shows its sign.
TEST(ResultBlock, Lines) {
  const std::string ruler(60, '-');
  EXPECT_EQ(result_block(sample_result()),
            ruler + "\n"
                    "  Download:          941.2 Mbit/s\n"
                    "  Upload:            87.5 Mbit/s\n"
                    "  Ping:              0.50 ms\n"
                    "  Jitter:            0.12 ms\n"
                    "  Loss:              0.00 %\n"
                    "  Loaded latency:    v 3.2 / ^ 1.5 ms\n"
                    "  Bufferbloat:       +2.8 ms\n" +
                ruler + "\n");
}

// Speeds are right-aligned in 7 columns and widen rather than truncate when larger. The flag text
// goes just before the newline.
TEST(WatchLine, FieldsAndFlag) {
  EXPECT_EQ(watch_line("2026-01-02 03:04:05", sample_result(), ""),
            "[2026-01-02 03:04:05] v   941.2  ^    87.5 Mbit/s  ping   0.5  jitter  0.1  loss  0.0%  bloat +  2.8 ms\n");
  NativeResult wide = sample_result();
  wide.download_mbps = 12345678.9;
  wide.loss_pct = 100;
  EXPECT_EQ(watch_line("t", wide, "  << DEGRADED (median 95)"),
            "[t] v 12345678.9  ^    87.5 Mbit/s  ping   0.5  jitter  0.1  loss 100.0%  bloat +  2.8 ms"
            "  << DEGRADED (median 95)\n");
}

TEST(DegradedFlag, Table) {
  struct Case {
    std::vector<double> earlier;
    double download;
    const char* flag;
  };
  // A flag needs at least three earlier downloads and a value strictly below 0.7 times their
  // median.
  const Case cases[] = {
      {{}, 1, ""},
      {{100, 90}, 1, ""},  // fewer than three earlier passes are never flagged
      {{100, 90, 95}, 66.4, "  << DEGRADED (median 95)"},
      {{100, 90, 95}, 66.5, ""},  // 0.7 x 95 = 66.5, the comparison is strict
      {{10, 20, 30, 40}, 20, "  << DEGRADED (median 30)"},  // upper middle of an even count
      {{10, 20, 30, 40}, 21, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(degraded_flag(c.earlier, c.download), c.flag);
}

// Keys come out sorted with no spaces, and NaN or infinite figures become null. Device, segment,
// method, a fixed client object and a fixed user agent surround the figures.
TEST(NativeJson, MembersSortedCompactNonFiniteNull) {
  NativeResult r = sample_result();
  r.upload_mbps = std::nan("");
  r.loss_pct = HUGE_VAL;
  const std::string body = native_result_json("lab-pc", "vlan10", r);
  EXPECT_EQ(body,
            "{\"bufferbloat_ms\":2.75,\"client\":{\"os\":\"linux\"},\"device\":\"lab-pc\","
            "\"dl_loaded_ms\":3.25,\"download_mbps\":941.25,\"jitter_ms\":0.125,\"loss_pct\":null,"
            "\"method\":\"native\",\"ping_ms\":0.5,\"segment\":\"vlan10\",\"ul_loaded_ms\":1.5,"
            "\"upload_mbps\":null,\"user_agent\":\"lanmetrica native 0.1.0\"}");
  // Whole numbers keep their decimal point and text that is not UTF-8 is
  // replaced, so the server always gets valid JSON.
  NativeResult whole;
  // The lone 0xff byte becomes the three-byte replacement character EF BF BD.
  const auto parsed = nlohmann::json::parse(native_result_json("bad\xff", "", whole));
  EXPECT_EQ(parsed["device"], "bad\xEF\xBF\xBD");
  // A default-constructed result prints its download as 0.0.
  EXPECT_NE(native_result_json("x", "", whole).find("\"download_mbps\":0.0"), std::string::npos);
}

TEST(UdpJson, WithAndWithoutWifi) {
  // The figures are loss, jitter and ping, in that order. NaN loss becomes null, while download
  // and upload are fixed at 0.0 and method is udp.
  const UdpLossFigures f{std::nan(""), 3, 12};
  EXPECT_EQ(udp_result_json("console", "", f, {}),
            "{\"client\":{\"os\":\"linux\"},\"device\":\"console\",\"download_mbps\":0.0,\"jitter_ms\":3.0,"
            "\"loss_pct\":null,\"method\":\"udp\",\"ping_ms\":12.0,\"segment\":\"\",\"upload_mbps\":0.0,"
            "\"user_agent\":\"lanmetrica udp-loss\"}");
  // Empty WifiDetails add no wifi members. Once either the SSID or the signal is known, both
  // members appear and the unknown one is null.
  WifiDetails named;
  named.ssid = "home";
  EXPECT_NE(udp_result_json("d", "s", {0, 0, 0}, named)
                .find("\"client\":{\"os\":\"linux\",\"wifi_signal_pct\":null,\"wifi_ssid\":\"home\"}"),
            std::string::npos);
  WifiDetails signal;
  signal.signal_pct = 87;
  EXPECT_NE(udp_result_json("d", "s", {0, 0, 0}, signal)
                .find("\"client\":{\"os\":\"linux\",\"wifi_signal_pct\":87,\"wifi_ssid\":null}"),
            std::string::npos);
}

// Loss is lost over sent times 100, so zero sent is 0/0 and prints NaN. Jitter is the mean step
// between successive round trips: 10, 14, 12 gives 3. With no round trips, min, average and max
// print 0.
TEST(UdpLossReport, StatsTable) {
  struct Case {
    std::uint32_t count, lost;
    std::vector<double> times;
    const char* block;
  };
  const Case cases[] = {
      {3, 0, {10, 14, 12},
       "  Packets sent:     3\n  Packets received: 3\n  Packet loss:      0.00 %\n"
       "  RTT min/avg/max:  10.00 / 12.00 / 14.00 ms\n  Jitter:           3.00 ms\n"},
      {0, 0, {},
       "  Packets sent:     0\n  Packets received: 0\n  Packet loss:      NaN %\n"
       "  RTT min/avg/max:  0.00 / 0.00 / 0.00 ms\n  Jitter:           0.00 ms\n"},
      {5, 5, {},
       "  Packets sent:     5\n  Packets received: 0\n  Packet loss:      100.00 %\n"
       "  RTT min/avg/max:  0.00 / 0.00 / 0.00 ms\n  Jitter:           0.00 ms\n"},
      {8, 1, {1, 2, 3, 4, 5, 6, 7},
       "  Packets sent:     8\n  Packets received: 7\n  Packet loss:      12.50 %\n"
       "  RTT min/avg/max:  1.00 / 4.00 / 7.00 ms\n  Jitter:           1.00 ms\n"},
  };
  for (const auto& c : cases) {
    const SeriesStats s = series_stats(c.count, c.lost, c.times);
    EXPECT_EQ(stats_block(c.count, c.times.size(), s), std::string(60, '-') + "\n" + c.block);
  }
}

// A line appears only when the sent count is a multiple of 25 or equals the total. It starts with
// a carriage return, so it overwrites the previous line.
TEST(UdpLossReport, ProgressEvery25AndAtTheEnd) {
  EXPECT_EQ(progress_text(25, 30, 1), "\r  sent 25/30   lost 1   ");
  EXPECT_EQ(progress_text(30, 30, 2), "\r  sent 30/30   lost 2   ");
  EXPECT_EQ(progress_text(26, 30, 0), "");
  EXPECT_EQ(progress_text(200, 200, 0), "\r  sent 200/200   lost 0   ");
  EXPECT_EQ(progress_text(1, 200, 0), "");
}

}  // namespace
}  // namespace lm::client
