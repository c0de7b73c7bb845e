// The native measurement pass. Threads are plain std::threads on blocking
// sockets; every phase owns its counter, stop flags and threads and joins
// all of them before the next phase starts, on the error paths too, so a
// pass that fails leaves nothing running. Every time comes from the
// monotonic clock.

#include "client/measure.hpp"

#include "client/limits.hpp"
#include "client/plumbing.hpp"
#include "client/text.hpp"
#include "common/fatal.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace lm::client {

using Clock = std::chrono::steady_clock;

namespace {

// A thread that cannot be started ends the process: a pass with missing
// streams would report a wrong figure.
template <class F>
std::thread spawn(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

void put_sequence(unsigned char* datagram, std::uint32_t seq) {
  const std::uint32_t be = htonl(seq);
  std::memcpy(datagram, &be, 4);
}

std::uint32_t get_sequence(const unsigned char* datagram) {
  std::uint32_t be = 0;
  std::memcpy(&be, datagram, 4);
  return ntohl(be);
}

// The stop flag and the threads of one phase's transfers. Leaving the scope
// raises the flag and joins every thread, whichever way the scope is left.
struct TransferThreads {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  void finish() {
    stop.store(true);
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }
  ~TransferThreads() { finish(); }
};

// The latency probe of one phase, stopped and joined on scope exit as well.
struct ProbeScope {
  std::atomic<bool> stop{false};
  LatencyProbe probe;
  bool done = false;
  std::vector<double> finish() {
    if (done) return {};
    done = true;
    stop.store(true);
    return wait_probe(probe);
  }
  ~ProbeScope() { finish(); }
};

struct IdleFigures {
  double ping_ms = 0;
  double jitter_ms = 0;
  double loss_pct = 0;
};

// Numbered datagrams to the echo, one outstanding at a time. A reply that
// comes after its window is read in the next window, where its number does
// not match, so that datagram counts as lost too.
Expected<IdleFigures> idle_phase(const std::string& main_text) {
  auto sock = bind_udp_any();
  if (!sock) return Error{sock.error()};
  if (auto c = udp_connect(*sock, main_text); !c)
    return Error{"udp connect " + main_text + ": " + c.error()};
  if (auto t = set_read_timeout(*sock, limits::idle_reply_timeout); !t) return Error{t.error()};

  std::vector<double> times;
  int lost = 0;
  unsigned char out[limits::idle_datagram_size] = {};
  unsigned char in[limits::idle_receive_buffer];
  for (int j = 0; j < limits::idle_datagrams; ++j) {
    put_sequence(out, static_cast<std::uint32_t>(j));
    const auto sent_at = Clock::now();
    if (::send(sock->fd, out, sizeof out, 0) < 0) {
      ++lost;
    } else {
      const ssize_t n = ::recv(sock->fd, in, sizeof in, 0);
      if (n >= 4 && get_sequence(in) == static_cast<std::uint32_t>(j))
        times.push_back(elapsed_ms(sent_at, Clock::now()));
      else
        ++lost;
    }
    if (j + 1 < limits::idle_datagrams) sleep_for(limits::idle_gap);
  }
  IdleFigures f;
  f.ping_ms = mean(times);
  f.jitter_ms = mean_step(times);
  f.loss_pct = static_cast<double>(lost) / limits::idle_datagrams * 100.0;
  return f;
}

// Samples `read()` every period until the phase has lasted `duration`. The
// time is taken before the reading, so a sample's stamp never lies after
// the moment its count was read.
template <class Read>
std::vector<Sample> sample_phase(Clock::duration duration, Read read) {
  std::vector<Sample> samples;
  const auto start = Clock::now();
  samples.push_back({0.0, read()});
  while (Clock::now() - start < duration) {
    sleep_for(limits::sampling_period);
    const double t = elapsed_ms(start, Clock::now());
    samples.push_back({t, read()});
  }
  return samples;
}

}  // namespace

double trimmed_mbps(const std::vector<Sample>& samples) {
  std::vector<Sample> work;
  for (const Sample& s : samples)
    if (s.time_ms >= limits::warmup_ms) work.push_back(s);
  if (work.size() < limits::warmup_min_samples) work = samples;
  if (work.empty()) return 0;

  std::vector<double> rates;
  for (std::size_t i = 1; i < work.size(); ++i) {
    const Sample& a = work[i - 1];
    const Sample& b = work[i];
    const double dt = b.time_ms - a.time_ms;
    if (!(dt > 0)) continue;
    const double d = b.bytes >= a.bytes ? static_cast<double>(b.bytes - a.bytes) : 0.0;
    rates.push_back(d * 8.0 / (dt / 1000.0) / 1e6);
  }
  if (!rates.empty()) {
    std::sort(rates.begin(), rates.end());
    const double k = static_cast<double>(rates.size());
    const auto lo = static_cast<std::size_t>(std::floor(limits::trim_low * k));
    const auto hi = static_cast<std::size_t>(std::min(std::ceil(limits::trim_high * k), k));
    const std::size_t from = hi > lo ? lo : 0;
    const std::size_t to = hi > lo ? hi : rates.size();
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += rates[i];
    return sum / static_cast<double>(to - from);
  }
  const Sample& first = work.front();
  const Sample& last = work.back();
  const double s = (last.time_ms - first.time_ms) / 1000.0;
  if (!(s > 0)) return 0;
  const double d = last.bytes >= first.bytes ? static_cast<double>(last.bytes - first.bytes) : 0.0;
  return d * 8.0 / s / 1e6;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

double mean_step(const std::vector<double>& values) {
  if (values.size() < 2) return 0;
  double sum = 0;
  for (std::size_t i = 1; i < values.size(); ++i) sum += std::fabs(values[i] - values[i - 1]);
  return sum / static_cast<double>(values.size() - 1);
}

double bufferbloat(double ping_ms, double dl_loaded_ms, double ul_loaded_ms) {
  const double excess = std::max(dl_loaded_ms, ul_loaded_ms) - ping_ms;
  return excess > 0 ? excess : 0.0;
}

void native_download(std::string host, SockAddr addr, std::atomic<std::uint64_t>& counter,
                     const std::atomic<bool>& stop) {
  const auto buf = std::make_unique<char[]>(limits::transfer_buffer);
  const std::string request = "GET /download?bytes=" + std::to_string(limits::transfer_length) +
                              " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  while (!stop.load(std::memory_order_relaxed)) {
    auto conn = connect_tcp(addr, limits::transfer_connect_timeout);
    if (!conn) return;  // no retry: the other streams carry on
    (void)set_read_timeout(*conn, limits::transfer_io_timeout);
    if (!send_all(*conn, request)) return;
    // The hot loop: one receive and one atomic add per buffer. Every byte
    // counts, the response head included; the body is not looked at.
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      const ssize_t n = ::recv(conn->fd, buf.get(), limits::transfer_buffer, 0);
      if (n <= 0) break;  // failure, time-out or end: a new connection
      counter.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
  }
}

void native_upload(std::string host, SockAddr addr, const std::atomic<bool>& stop) {
  const auto buf = std::make_unique<char[]>(limits::transfer_buffer);  // zero bytes
  const std::string_view piece(buf.get(), limits::transfer_buffer);
  const std::string head = "POST /upload HTTP/1.1\r\nHost: " + host +
                           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(limits::transfer_length) + "\r\nConnection: close\r\n\r\n";
  if (stop.load(std::memory_order_relaxed)) return;
  for (;;) {
    auto conn = connect_tcp(addr, limits::transfer_connect_timeout);
    if (!conn) return;
    (void)set_write_timeout(*conn, limits::transfer_io_timeout);
    if (!send_all(*conn, head)) return;
    // The hot loop: one blocking send per buffer. The server counts what
    // arrives; nothing is counted here and the answer is never read. Past
    // the declared length the server ends the request, the writes fail and
    // a new connection takes over.
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      if (!send_all(*conn, piece)) break;
    }
    if (stop.load(std::memory_order_relaxed)) return;
  }
}

LatencyProbe spawn_latency_probe(std::string main_text, const std::atomic<bool>& stop) {
  std::packaged_task<std::vector<double>()> task([text = std::move(main_text), &stop] {
    std::vector<double> times;
    auto sock = bind_udp_any();
    if (!sock || !udp_connect(*sock, text)) return times;
    (void)set_read_timeout(*sock, limits::probe_reply_timeout);
    unsigned char out[limits::probe_datagram_size] = {};
    unsigned char in[limits::probe_receive_buffer];
    for (std::uint32_t i = 0; !stop.load(); ++i) {
      put_sequence(out, i);
      const auto sent_at = Clock::now();
      if (::send(sock->fd, out, sizeof out, 0) >= 0) {
        const ssize_t n = ::recv(sock->fd, in, sizeof in, 0);
        if (n >= 4 && get_sequence(in) == i) times.push_back(elapsed_ms(sent_at, Clock::now()));
      }
      sleep_for(limits::probe_gap);
    }
    return times;
  });
  LatencyProbe probe;
  probe.times = task.get_future();
  probe.thread = spawn(std::move(task));
  return probe;
}

std::vector<double> wait_probe(LatencyProbe& probe) {
  if (probe.thread.joinable()) probe.thread.join();
  if (!probe.times.valid()) return {};
  try {
    return probe.times.get();
  } catch (...) {
    return {};  // the probe ended abnormally: no loaded-latency samples
  }
}

Expected<NativeResult> native_test_once(const std::string& host, std::uint16_t port,
                                        unsigned streams, bool verbose, double duration_s) {
  const auto duration =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration_s));
  const std::string main_text = host + ":" + std::to_string(port);

  const std::vector<SockAddr> ports = probe_data_ports(host, port);
  if (ports.empty())
    return Error{"no data ports reachable at " + host + ":" + std::to_string(port)};
  if (verbose) {
    print_out("Native test -> " + main_text + "  (" + std::to_string(ports.size()) + " ports, " +
              std::to_string(streams) + " streams, " + fixed(duration_s, 0) + "s per phase)\n");
    print_out("  [1/4] ping/jitter/loss (UDP)\n");
  }

  auto idle = idle_phase(main_text);
  if (!idle) return Error{idle.error()};
  NativeResult r;
  r.ping_ms = idle->ping_ms;
  r.jitter_ms = idle->jitter_ms;
  r.loss_pct = idle->loss_pct;

  if (verbose) print_out("  [2/4] download\n");
  std::vector<double> dl_times;
  {
    ProbeScope probe;
    probe.probe = spawn_latency_probe(main_text, probe.stop);
    std::atomic<std::uint64_t> counter{0};
    TransferThreads transfers;
    for (unsigned k = 0; k < streams; ++k)
      transfers.threads.push_back(spawn([&host, &counter, &transfers, addr = ports[k % ports.size()]] {
        try {
          native_download(host, addr, counter, transfers.stop);
        } catch (...) {  // an abnormal end of one stream is ignored
        }
      }));
    const auto samples =
        sample_phase(duration, [&counter] { return counter.load(std::memory_order_relaxed); });
    r.download_mbps = trimmed_mbps(samples);
    transfers.finish();
    dl_times = probe.finish();
  }

  if (verbose) print_out("  [3/4] upload\n");
  std::vector<double> ul_times;
  {
    ProbeScope probe;
    probe.probe = spawn_latency_probe(main_text, probe.stop);
    if (auto reset = http_post_json(host, port, "/upload/reset", "{}"); !reset)
      return Error{"upload/reset: " + reset.error()};
    TransferThreads transfers;
    for (unsigned k = 0; k < streams; ++k)
      transfers.threads.push_back(spawn([&host, &transfers, addr = ports[k % ports.size()]] {
        try {
          native_upload(host, addr, transfers.stop);
        } catch (...) {
        }
      }));
    auto main_addr = resolve(host, port);
    if (!main_addr) return Error{main_addr.error()};  // the scopes stop and join first
    std::uint64_t last = 0;
    const auto samples = sample_phase(duration, [&] {
      if (const auto v = http_get_upload_stat(*main_addr, host)) last = *v;
      return last;
    });
    r.upload_mbps = trimmed_mbps(samples);
    transfers.finish();
    ul_times = probe.finish();
  }

  if (verbose) print_out("  [4/4] done\n");
  r.dl_loaded_ms = dl_times.empty() ? r.ping_ms : mean(dl_times);
  r.ul_loaded_ms = ul_times.empty() ? r.ping_ms : mean(ul_times);
  r.bufferbloat_ms = bufferbloat(r.ping_ms, r.dl_loaded_ms, r.ul_loaded_ms);
  return r;
}

}  // namespace lm::client
