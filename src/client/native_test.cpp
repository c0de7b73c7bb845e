// The `test` sub-command. All options are read before anything is printed,
// so an option error leaves only the dispatcher's "error: " line.

#include "client/native_test.hpp"

#include "client/commands.hpp"
#include "client/limits.hpp"
#include "client/options.hpp"
#include "client/plumbing.hpp"
#include "client/result_json.hpp"
#include "client/text.hpp"
#include "common/local_time.hpp"

namespace lm::client {

// Each figure gets its own precision through fixed: one decimal for rates, loaded latency and
// bufferbloat, two for ping, jitter and loss. The same ruler string opens and closes the block.
std::string result_block(const NativeResult& r) {
  const std::string ruler = std::string(limits::ruler_width, '-') + "\n";
  std::string out = ruler;
  out += "  Download:          " + fixed(r.download_mbps, 1) + " Mbit/s\n";
  out += "  Upload:            " + fixed(r.upload_mbps, 1) + " Mbit/s\n";
  out += "  Ping:              " + fixed(r.ping_ms, 2) + " ms\n";
  out += "  Jitter:            " + fixed(r.jitter_ms, 2) + " ms\n";
  out += "  Loss:              " + fixed(r.loss_pct, 2) + " %\n";
  out += "  Loaded latency:    v " + fixed(r.dl_loaded_ms, 1) + " / ^ " + fixed(r.ul_loaded_ms, 1) + " ms\n";
  out += "  Bufferbloat:       +" + fixed(r.bufferbloat_ms, 1) + " ms\n";
  out += ruler;
  return out;
}

// The median covers earlier passes only, so the current download never shifts its own baseline.
// With too short a history nothing is flagged.
std::string degraded_flag(const std::vector<double>& earlier_downloads, double download_mbps) {
  if (earlier_downloads.size() < limits::degrade_min_history) return {};
  const double m = median(earlier_downloads);
  // Written as a negated less-than so that a NaN download or median compares false and gives no
  // flag.
  if (!(download_mbps < limits::degrade_share * m)) return {};
  return "  << DEGRADED (median " + fixed(m, 0) + ")";
}

// Each number is padded to a fixed width so successive lines stay in columns. The flag, empty or
// not, sits just before the line feed.
std::string watch_line(const std::string& time_text, const NativeResult& r, const std::string& flag) {
  return "[" + time_text + "] v " + pad_left(fixed(r.download_mbps, 1), 7) + "  ^ " +
         pad_left(fixed(r.upload_mbps, 1), 7) + " Mbit/s  ping " + pad_left(fixed(r.ping_ms, 1), 5) +
         "  jitter " + pad_left(fixed(r.jitter_ms, 1), 4) + "  loss " + pad_left(fixed(r.loss_pct, 1), 4) +
         "%  bloat +" + pad_left(fixed(r.bufferbloat_ms, 1), 5) + " ms" + flag + "\n";
}

// A failed save goes to standard error and never becomes the command's error, so a measured result
// still counts as success.
void save_native_result(const std::string& host, std::uint16_t port, const std::string& label,
                        const std::string& segment, const NativeResult& r) {
  const auto saved = http_post_json(host, port, "/api/result", native_result_json(label, segment, r));
  if (saved)
    print_out("  Saved to server history.\n");
  else
    print_err("  Could not save to history: " + saved.error() + "\n");
}

namespace {

// Never returns: the loop ends only when the process is stopped. A failed pass prints a
// timestamped error line and adds nothing to the history, so failures never pull the median down.
[[noreturn]] void watch(const TestOptions& o) {
  print_out("watch: testing " + o.server_text + " every " + duration_notation(*o.watch) +
            " (Ctrl+C to stop)\n");
  std::vector<double> downloads;  // successful passes of this run, in order
  for (;;) {
    const auto r = native_test_once(o.server.host, o.server.port, o.streams, false, o.duration_s);
    if (!r) {
      std::string line = "[";  // built by appending: GCC 12 warns falsely on "[" + string
      line.append(now_string()).append("] test failed: ").append(r.error()).append("\n");
      print_err(line);
    } else {
      // The flag is computed before this download is appended, which keeps the history strictly
      // earlier than the value being judged.
      const std::string flag = degraded_flag(downloads, r->download_mbps);
      print_out(watch_line(now_string(), *r, flag));
      downloads.push_back(r->download_mbps);
      if (o.save) save_native_result(o.server.host, o.server.port, o.label, o.segment, *r);
    }
    // The pause runs from the end of one pass to the start of the next.
    sleep_for(*o.watch);
  }
}

}  // namespace

Status run_native_test(const std::vector<std::string>& args) {
  auto options = parse_test_options(args);
  if (!options) return Error{options.error()};
  const TestOptions& o = *options;
  // watch never returns, so the single-pass code below runs only when --watch was not given.
  if (o.watch) watch(o);

  const auto r = native_test_once(o.server.host, o.server.port, o.streams, true, o.duration_s);
  if (!r) return Error{r.error()};
  print_out(result_block(*r));
  // Saving happens after the block is printed, so a save error appears under the result rather
  // than replacing it.
  if (o.save) save_native_result(o.server.host, o.server.port, o.label, o.segment, *r);
  return ok_status();
}

}  // namespace lm::client
