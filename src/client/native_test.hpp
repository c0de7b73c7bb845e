#pragma once
// The `test` command: one pass with a result block, or watch mode with one
// line per pass and a flag for a download well below the usual.

#include "client/measure.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace lm::client {

// The block printed after a single pass, rulers included.
std::string result_block(const NativeResult& r);

// "  << DEGRADED (median {})" when at least three earlier downloads exist
// and this one is below 70 % of their median; empty otherwise.
std::string degraded_flag(const std::vector<double>& earlier_downloads, double download_mbps);

// One watch-mode line, ending in a line feed.
std::string watch_line(const std::string& time_text, const NativeResult& r, const std::string& flag);

// Posts one result to the server's history and reports the outcome.
void save_native_result(const std::string& host, std::uint16_t port, const std::string& label,
                        const std::string& segment, const NativeResult& r);

}  // namespace lm::client
