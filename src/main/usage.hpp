/*
 * Holds the help text as a compile-time view over one raw string literal, so its size comes from
 * the literal itself and the text is written out byte for byte without relying on a terminating
 * null.
 */
#pragma once
// The usage text printed for -h, help and --help.

#include <string_view>

namespace lm {

// The USAGE delimiter lets quotes, backslashes and angle brackets stand unescaped, and the newline
// before the closing delimiter belongs to the text, so the extra newline main writes after it
// leaves one blank line at the end.
inline constexpr std::string_view kUsage =
R"USAGE(Lanmetrica — self-hosted speed test

USAGE:
  lanmetrica [--port N] [--data FILE] [--public-ip IP] [--rtc-ports MIN-MAX]
      Run the server. Open http://<this-machine-ip>:PORT from any device.
      Default port 8080, history stored in lanmetrica_history.json
      --public-ip / --rtc-ports: behind NAT, advertise the public IP as an
      extra WebRTC candidate and pin ICE to a UDP range you forward on the router.

  lanmetrica test --server IP:PORT [--streams N] [--duration S] [--label NAME] \
                  [--segment NAME] [--save] [--watch INTERVAL]
      Full native speed test (no browser): TCP download/upload across the
      data ports + UDP ping/jitter/loss + bufferbloat. Measures the real
      link — the browser caps out far below fast links.
      --watch 10m repeats forever and flags degradation vs the median.

  lanmetrica udp-loss --server IP:PORT [--count N] [--size B] [--interval MS] \
                      [--label NAME] [--segment NAME] [--save]
      Native UDP packet-loss / jitter test against a running server.
      --save posts the result into the server's web history.
)USAGE";

}  // namespace lm
