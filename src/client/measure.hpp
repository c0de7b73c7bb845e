#pragma once
// One native measurement pass: idle UDP ping/jitter/loss, then timed TCP
// download and upload over parallel streams with UDP latency probes running
// alongside, reduced to one NativeResult.

#include "client/net.hpp"
#include "common/error.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace lm::client {

struct NativeResult {
  double download_mbps = 0;
  double upload_mbps = 0;
  double ping_ms = 0;
  double jitter_ms = 0;
  double loss_pct = 0;
  double dl_loaded_ms = 0;
  double ul_loaded_ms = 0;
  double bufferbloat_ms = 0;
};

// Elapsed time since the phase started, and the byte count read then.
struct Sample {
  double time_ms = 0;
  std::uint64_t bytes = 0;
};

// Mbit/s of a sampled phase: samples from 2.5 s on (when at least three
// exist), per-interval rates, the lowest and highest 15 % dropped, the rest
// averaged. `samples` must not be empty.
double trimmed_mbps(const std::vector<Sample>& samples);

// The element at position n/2 of the sorted values (the upper middle one
// for an even count); 0 for none.
double median(std::vector<double> values);

// Mean and mean absolute step of round-trip times (0 for too few).
double mean(const std::vector<double>& values);
double mean_step(const std::vector<double>& values);

// The larger loaded latency above the idle ping, at least 0.
double bufferbloat(double ping_ms, double dl_loaded_ms, double ul_loaded_ms);

// The body of one download / upload thread.
void native_download(std::string host, SockAddr addr, std::atomic<std::uint64_t>& counter,
                     const std::atomic<bool>& stop);
void native_upload(std::string host, SockAddr addr, const std::atomic<bool>& stop);

// The UDP latency probe: numbered datagrams to `main_text` every 50 ms until
// `stop` is raised; the future yields the round-trip times in ms.
struct LatencyProbe {
  std::thread thread;
  std::future<std::vector<double>> times;
};
LatencyProbe spawn_latency_probe(std::string main_text, const std::atomic<bool>& stop);
// Joins the probe; an abnormal end gives no times.
std::vector<double> wait_probe(LatencyProbe& probe);

// One complete pass. `streams` is 1..64 and `duration_s` 2..60 seconds per
// phase; with `verbose` the progress lines are printed.
Expected<NativeResult> native_test_once(const std::string& host, std::uint16_t port,
                                        unsigned streams, bool verbose, double duration_s);

}  // namespace lm::client
