/*
 * Finds the client's Wi-Fi name and signal by running wireless tools and reading their text
 * output. wifi_details tries netsh, then nmcli, then iw. Each tool is run by capture_output, which
 * spawns it with stdout on a pipe and stdin and stderr on /dev/null, then reads under a deadline.
 * The parsers split the output into lines, most after repairing it to valid UTF-8, and fill a
 * WifiDetails whose parts stay empty when nothing matches.
 */
#include "client/wifi.hpp"

#include "client/limits.hpp"
#include "client/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

// Passed to posix_spawnp so the tool inherits the client's environment.
extern char** environ;

namespace lm::client {

namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Lines end at "\n"; a "\r" before it is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Output with CRLF line ends reads the same as with LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A last line without a line end is kept; a final "\n" adds no empty line.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::uint32_t> percent_value(std::string_view value) {
  if (value.empty() || value.back() != '%') return std::nullopt;
  while (!value.empty() && value.back() == '%') value.remove_suffix(1);
  // Every trailing '%' is dropped and white space trimmed, so "75 %" reads as 75; "%" alone leaves
  // nothing and is refused.
  const auto n = parse_unsigned(trim(value), UINT32_MAX);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::uint32_t dbm_to_percent(double dbm) {
  const double clamped = std::clamp(dbm, -100.0, -40.0);
  // Linear from -100 dBm (0 %) to -40 dBm (100 %), truncated. For example, -70 dBm gives 100·30/60
  // = 50, so 50 %; -55.5 dBm gives 25.8, cut to 25, so 75 %.
  return static_cast<std::uint32_t>(100 - static_cast<int>(100.0 * std::fabs(clamped + 40) / 60.0));
}

}  // namespace

WifiDetails parse_netsh(std::string_view output) {
  WifiDetails w;
  const std::string text = to_valid_utf8(output);
  for (const std::string_view line : lines_of(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key.find("SSID") != std::string_view::npos && key.find("BSSID") == std::string_view::npos &&
        !w.ssid && !value.empty())
      w.ssid = std::string(value);
    // Any line whose value ends in '%' counts, whatever its key.
    if (const auto pct = percent_value(value)) w.signal_pct = pct;
  }
  return w;
}

WifiDetails parse_nmcli(std::string_view output) {
  const std::string text = to_valid_utf8(output);
  for (const std::string_view line : lines_of(text)) {
    // Split at ':' that are not escaped; "\:" and "\\" stand for ':' and '\'.
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        // A backslash takes the next character as it is; one at the very end of the line is kept
        // as an ordinary character.
        fields.back() += line[++i];
      } else if (line[i] == ':') {
        fields.emplace_back();
      } else {
        fields.back() += line[i];
      }
    }
    // Only a line that splits into exactly three fields with "yes" first is used, and the first
    // such line decides.
    if (fields.size() != 3 || fields[0] != "yes") continue;
    WifiDetails w;
    if (!fields[1].empty()) w.ssid = fields[1];
    if (const auto n = parse_unsigned(trim(fields[2]), UINT32_MAX))
      w.signal_pct = static_cast<std::uint32_t>(*n);
    return w;
  }
  return {};
}

std::vector<std::string> parse_iw_interfaces(std::string_view output) {
  std::vector<std::string> names;
  for (const std::string_view line : lines_of(output)) {
    const std::string_view t = trim(line);
    // The prefix includes its space, so "Interface wlan0" yields "wlan0".
    if (t.substr(0, 10) == "Interface ") names.emplace_back(trim(t.substr(10)));
  }
  return names;
}

WifiDetails parse_iw_link(std::string_view output) {
  WifiDetails w;
  const std::string text = to_valid_utf8(output);
  for (const std::string_view line : lines_of(text)) {
    const std::string_view t = trim(line);
    if (t.substr(0, 5) == "SSID:") {
      const std::string_view v = trim(t.substr(5));
      if (!v.empty() && !w.ssid) w.ssid = std::string(v);
    } else if (t.substr(0, 7) == "signal:") {
      std::string_view v = trim(t.substr(7));
      // Only the first word counts, so "-52.00 dBm" reads as -52.00; infinities and NaN are
      // refused below.
      v = v.substr(0, v.find(' '));
      if (const auto dbm = parse_float(v); dbm && std::isfinite(*dbm)) w.signal_pct = dbm_to_percent(*dbm);
    }
  }
  return w;
}

std::string wifi_line(const WifiDetails& w) {
  static const std::string dash = "\xE2\x80\x94";  // em dash
  const std::string name = w.ssid ? *w.ssid : dash;
  const std::string signal = w.signal_pct ? std::to_string(*w.signal_pct) + "%" : dash;
  return "  Wi-Fi:            " + name + "  \xD1\x81\xD0\xB8\xD0\xB3\xD0\xBD\xD0\xB0\xD0\xBB " + signal + "\n";
}

std::optional<std::string> capture_output(const std::string& program,
                                          const std::vector<std::string>& args) {
  int fds[2];
  // Both ends are close-on-exec so the child does not inherit the read end; its stdout comes from
  // the dup2 below.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent then closes its write end, so that reading sees end of file once the child closes
  // its stdout.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }

  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + limits::child_timeout;
  bool finished = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // The wait is the time left to the deadline, recomputed on each pass.
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      finished = n == 0;
      break;
    }
    // Output past the limit is still read and thrown away, so a full pipe never stops the child.
    if (out.size() < limits::child_output_keep)
      out.append(buf, std::min(static_cast<std::size_t>(n), limits::child_output_keep - out.size()));
  }
  ::close(fds[0]);
  // Without end of file (deadline, poll or read error) the child is killed before it is reaped.
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaping the child leaves no zombie; an interrupted wait is retried.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

WifiDetails wifi_details() {
  // Once netsh starts, its parsed result is returned even when empty; nmcli and iw answers are
  // used only when they report something.
  if (const auto out = capture_output("netsh", {"wlan", "show", "interfaces"})) return parse_netsh(*out);
  if (const auto out = capture_output("nmcli", {"-t", "-f", "ACTIVE,SSID,SIGNAL", "device", "wifi", "list",
                                                "--rescan", "no"})) {
    const WifiDetails w = parse_nmcli(*out);
    if (w.any()) return w;
  }
  if (const auto out = capture_output("iw", {"dev"})) {
    for (const std::string& name : parse_iw_interfaces(*out)) {
      if (const auto link = capture_output("iw", {"dev", name, "link"})) {
        const WifiDetails w = parse_iw_link(*link);
        if (w.any()) return w;
      }
    }
  }
  return {};
}

}  // namespace lm::client
