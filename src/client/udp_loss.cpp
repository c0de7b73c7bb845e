// The `udp-loss` sub-command. The per-datagram cost is one send, one receive
// and one clock reading, so the interval and the network dominate timing.

#include "client/udp_loss.hpp"

#include "client/commands.hpp"
#include "client/limits.hpp"
#include "client/measure.hpp"
#include "client/options.hpp"
#include "client/plumbing.hpp"
#include "client/text.hpp"
#include "client/wifi.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace lm::client {

using Clock = std::chrono::steady_clock;

SeriesStats series_stats(std::uint32_t count, std::uint32_t lost, const std::vector<double>& times) {
  SeriesStats s;
  // 0 of 0 is not a number: a series that sent nothing has no loss figure.
  s.loss_pct = static_cast<double>(lost) / static_cast<double>(count) * 100.0;
  if (!times.empty()) {
    s.min_ms = *std::min_element(times.begin(), times.end());
    s.max_ms = *std::max_element(times.begin(), times.end());
  }
  s.avg_ms = mean(times);
  s.jitter_ms = mean_step(times);
  return s;
}

std::string stats_block(std::uint32_t count, std::size_t received, const SeriesStats& s) {
  std::string out = std::string(limits::ruler_width, '-') + "\n";
  out += "  Packets sent:     " + std::to_string(count) + "\n";
  out += "  Packets received: " + std::to_string(received) + "\n";
  out += "  Packet loss:      " + fixed(s.loss_pct, 2) + " %\n";
  out += "  RTT min/avg/max:  " + fixed(s.min_ms, 2) + " / " + fixed(s.avg_ms, 2) + " / " +
         fixed(s.max_ms, 2) + " ms\n";
  out += "  Jitter:           " + fixed(s.jitter_ms, 2) + " ms\n";
  return out;
}

std::string progress_text(std::uint32_t sent, std::uint32_t count, std::uint32_t lost) {
  if (sent % limits::progress_every != 0 && sent != count) return {};
  return "\r  sent " + std::to_string(sent) + "/" + std::to_string(count) + "   lost " +
         std::to_string(lost) + "   ";
}

namespace {

// Sleeps whole milliseconds; a value beyond what the clock can hold sleeps
// as long as it can.
void sleep_ms(std::uint64_t ms) {
  constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, most))));
}

void print_progress(const std::string& text) {
  // The carriage return makes each progress text overwrite the last one on
  // a terminal; there is no line end, so it is flushed by hand.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Status run_udp_loss(const std::vector<std::string>& args) {
  auto parsed = parse_udp_loss_options(args);
  if (!parsed) return Error{parsed.error()};
  const UdpLossOptions& o = *parsed;

  auto sock = bind_udp_any();
  if (!sock) return Error{sock.error()};
  if (auto c = udp_connect(*sock, o.server_text); !c)
    return Error{"connect " + o.server_text + ": " + c.error()};
  if (auto t = set_read_timeout(*sock, limits::loss_reply_timeout); !t) return Error{t.error()};

  print_out("UDP packet-loss test -> " + o.server_text + "  (" + std::to_string(o.count) + " packets, " +
            std::to_string(o.size) + " bytes each)\n");

  std::vector<unsigned char> out(o.size, 0);
  std::vector<unsigned char> in(o.size + limits::loss_receive_extra);
  std::uint32_t lost = 0;
  std::vector<double> times;
  for (std::uint32_t seq = 0; seq < o.count; ++seq) {
    const std::uint32_t be = htonl(seq);
    std::memcpy(out.data(), &be, 4);
    const auto sent_at = Clock::now();
    if (::send(sock->fd, out.data(), out.size(), 0) < 0) {
      ++lost;
    } else {
      const ssize_t n = ::recv(sock->fd, in.data(), in.size(), 0);
      std::uint32_t got = 0;
      if (n >= 4) std::memcpy(&got, in.data(), 4);
      if (n >= 4 && ntohl(got) == seq)
        times.push_back(elapsed_ms(sent_at, Clock::now()));
      else
        ++lost;  // time-out, short reply, or the late reply of an earlier datagram
    }
    const std::uint32_t sent = seq + 1;
    if (sent < o.count) sleep_ms(o.interval_ms);
    if (const std::string p = progress_text(sent, o.count, lost); !p.empty()) print_progress(p);
  }
  print_out("\n");

  const SeriesStats stats = series_stats(o.count, lost, times);
  print_out(stats_block(o.count, times.size(), stats));
  const WifiDetails wifi = wifi_details();
  if (wifi.any()) print_out(wifi_line(wifi));
  print_out(std::string(limits::ruler_width, '-') + "\n");

  if (o.save) {
    auto server = split_host_port(o.server_text);
    if (!server) return Error{server.error()};
    const UdpLossFigures figures{stats.loss_pct, stats.jitter_ms, stats.avg_ms};
    const auto saved = http_post_json(server->host, server->port, "/api/result",
                                      udp_result_json(o.label, o.segment, figures, wifi));
    if (saved)
      print_out("  Saved to server history.\n");
    else
      print_err("  Could not save to history: " + saved.error() + "\n");
  }
  return ok_status();
}

}  // namespace lm::client
