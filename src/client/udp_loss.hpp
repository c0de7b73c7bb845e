#pragma once
// The `udp-loss` command: a series of numbered datagrams to the server's
// echo, one outstanding at a time, with loss, round-trip times and jitter.

#include "client/result_json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace lm::client {

struct SeriesStats {
  double loss_pct = 0;  // NaN for a series of 0 datagrams
  double min_ms = 0;
  double avg_ms = 0;
  double max_ms = 0;
  double jitter_ms = 0;
};

SeriesStats series_stats(std::uint32_t count, std::uint32_t lost, const std::vector<double>& times);

// The statistics lines between the rulers (the Wi-Fi line excluded).
std::string stats_block(std::uint32_t count, std::size_t received, const SeriesStats& s);

// The progress text after `sent` datagrams, or empty when none is due
// (every 25, and after the last).
std::string progress_text(std::uint32_t sent, std::uint32_t count, std::uint32_t lost);

}  // namespace lm::client
