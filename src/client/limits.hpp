#pragma once
// Every size, count and time limit of the native clients and the UDP echo,
// in one place, with its unit and the reason for it.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lm::client::limits {

using std::chrono::milliseconds;
using std::chrono::seconds;

// --- UDP echo -------------------------------------------------------------
// Receive buffer of the echo; a longer datagram is echoed cut to this size.
inline constexpr std::size_t echo_buffer = 2048;

// --- plumbing ---------------------------------------------------------------
// Time-outs of one read of the server's upload counter: it is sampled every
// 100 ms, so a silent server must not stall the sampling for long.
inline constexpr milliseconds stat_connect_timeout{500};
inline constexpr milliseconds stat_read_timeout{500};
// Connect time-out of the data-port probe.
inline constexpr milliseconds probe_connect_timeout{800};
// The data ports are the main port and the three after it.
inline constexpr int data_port_count = 4;
inline constexpr std::uint32_t highest_probed_main_port = 65531;
// Bound on the whole exchange of one JSON POST (connect excluded, which keeps
// the system's own limit), so that a server that accepts and then never
// answers or never closes cannot hang the command.
inline constexpr milliseconds post_io_timeout{10000};
// Largest response that a POST or a counter read keeps; anything past it
// is not needed to judge the answer.
inline constexpr std::size_t response_keep = 64 * 1024;

// --- measurement pass -------------------------------------------------------
inline constexpr int idle_datagrams = 200;
inline constexpr std::size_t idle_datagram_size = 48;
inline constexpr std::size_t idle_receive_buffer = 64;
inline constexpr milliseconds idle_gap{5};
inline constexpr milliseconds idle_reply_timeout{500};

inline constexpr std::size_t probe_datagram_size = 16;
inline constexpr std::size_t probe_receive_buffer = 32;
inline constexpr milliseconds probe_reply_timeout{300};
inline constexpr milliseconds probe_gap{50};

inline constexpr milliseconds sampling_period{100};
// One read or write of a transfer thread; the hot loops make one system call
// (and for download one atomic add) per buffer.
inline constexpr std::size_t transfer_buffer = 256 * 1024;
inline constexpr milliseconds transfer_connect_timeout{3000};
inline constexpr milliseconds transfer_io_timeout{2000};
// Requested length of every transfer, so that a stream never runs dry.
inline constexpr std::uint64_t transfer_length = 2147483648ULL;

// trimmed_mbps: samples before this are TCP slow start and are dropped
// (when enough samples remain), then the outer 15 % of the rates each side.
inline constexpr double warmup_ms = 2500.0;
inline constexpr std::size_t warmup_min_samples = 3;
inline constexpr double trim_low = 0.15;
inline constexpr double trim_high = 0.85;

// --- test command -----------------------------------------------------------
inline constexpr unsigned default_streams = 8;
inline constexpr unsigned min_streams = 1;
inline constexpr unsigned max_streams = 64;
inline constexpr double default_duration_s = 8.0;
inline constexpr double min_duration_s = 2.0;
inline constexpr double max_duration_s = 60.0;
// A watch pass whose download is below this share of the median of the
// earlier passes is flagged, once at least `degrade_min_history` exist.
inline constexpr double degrade_share = 0.7;
inline constexpr std::size_t degrade_min_history = 3;

// --- udp-loss command -------------------------------------------------------
inline constexpr std::uint32_t default_count = 200;
inline constexpr std::size_t default_size = 64;
inline constexpr std::size_t min_size = 4;
inline constexpr std::size_t max_size = 1400;
inline constexpr std::size_t loss_receive_extra = 16;
inline constexpr std::uint64_t default_interval_ms = 20;
inline constexpr seconds loss_reply_timeout{1};
inline constexpr std::uint32_t progress_every = 25;

// --- Wi-Fi details ----------------------------------------------------------
// Longest wait for a wireless tool (netsh, nmcli, iw) to report; a tool that
// hangs is killed and yields nothing.
inline constexpr milliseconds child_timeout{5000};
// Largest output kept from such a tool.
inline constexpr std::size_t child_output_keep = 256 * 1024;

// Width of the rulers around result blocks.
inline constexpr std::size_t ruler_width = 60;

}  // namespace lm::client::limits
