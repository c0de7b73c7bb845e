// Client identity (client_ip, /api/whoami) and server info (/api/info).

#include "api/client_ip.hpp"
#include "api/handlers.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "server/banner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace lm::api {

namespace {

namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Where nbtstat does not exist, the other name sources together get this long.
constexpr auto kFallbackLookupBudget = std::chrono::seconds(2);
// Output of a name tool beyond this is read and dropped.
constexpr std::size_t kToolOutputMaxBytes = 1024 * 1024;
// Reverse DNS look-ups cannot be cancelled; one that outlives its budget
// finishes on its own thread. At most this many may be running at once.
constexpr int kReverseLookupsMax = 16;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<ip::address> parse_address(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &v4, b.size());
    return ip::address(ip::address_v4(b));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &v6, b.size());
    return ip::address(ip::address_v6(b));
  }
  return std::nullopt;
}

// The address in a forwarding header: visible ASCII and tabs only, the text
// before the first comma, trimmed.
std::optional<ip::address> address_from_header(const std::string* value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  std::string_view v = *value;
  return parse_address(trim(v.substr(0, v.find(','))));
}

bool is_loopback(const ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == ip::address_v6::loopback();
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 with `bad` set to
// the length of the maximal ill-formed prefix to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto c = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) { bad = k; return 0; }
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if (cc < lo || cc > hi) { bad = k; return 0; }
    lo = 0x80;
    hi = 0xBF;
  }
  return need;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Runs a program (looked up in PATH, no shell) with stdin and stderr on
// /dev/null and collects its standard output. Nothing when it cannot be
// started. With a deadline, a program still running then is killed.
struct ToolRun {
  bool started = false;
  std::string out;
};

ToolRun run_tool(const std::vector<std::string>& args, std::optional<Clock::time_point> deadline) {
  ToolRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The server ignores SIGPIPE and its threads may block signals; the child
  // starts with default dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return run;
  }
  run.started = true;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) { timed_out = true; break; }
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p{fds[0], POLLIN, 0};
    const int pr = ::poll(&p, 1, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    if (pr == 0) continue;  // the deadline check above ends the loop
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (run.out.size() < kToolOutputMaxBytes) run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (deadline) {
    // The output is complete; do not wait past the deadline for the exit.
    int status = 0;
    while (!timed_out && ::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() >= *deadline) timed_out = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!timed_out) return run;
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

std::atomic<int> reverse_lookups_running{0};

// Reverse DNS within the deadline. The look-up runs on its own thread, as
// getnameinfo cannot be cancelled; a late answer is dropped.
std::optional<std::string> reverse_dns(const ip::address& addr, Clock::time_point deadline) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> name;
  };
  if (reverse_lookups_running.fetch_add(1) >= kReverseLookupsMax) {
    reverse_lookups_running.fetch_sub(1);
    return std::nullopt;
  }
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, addr] {
      sockaddr_storage ss{};
      socklen_t len = 0;
      if (addr.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        const auto b = addr.to_v4().to_bytes();
        std::memcpy(&sin->sin_addr, b.data(), b.size());
        len = sizeof(sockaddr_in);
      } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        const auto b = addr.to_v6().to_bytes();
        std::memcpy(&sin6->sin6_addr, b.data(), b.size());
        len = sizeof(sockaddr_in6);
      }
      char host[NI_MAXHOST] = {};
      std::optional<std::string> name;
      if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0 &&
          host[0] != '\0')
        name = host;
      reverse_lookups_running.fetch_sub(1);
      std::lock_guard lock(pending->mutex);
      pending->name = std::move(name);
      pending->done = true;
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    reverse_lookups_running.fetch_sub(1);
    return std::nullopt;
  }
  std::unique_lock lock(pending->mutex);
  pending->cv.wait_until(lock, deadline, [&] { return pending->done; });
  if (!pending->done || !pending->name || !is_valid_utf8(*pending->name)) return std::nullopt;
  return pending->name;
}

Json port_list(const std::vector<std::uint16_t>& ports) {
  Json a = Json::array();
  for (auto p : ports) a.push_back(p);
  return a;
}

}  // namespace

ip::address client_ip(const http::Request& req) {
  if (auto a = address_from_header(req.header("x-real-ip"))) return *a;
  if (auto a = address_from_header(req.header("x-forwarded-for"))) return *a;
  const ip::address peer = req.peer.address();
  if (peer.is_v4()) return peer;
  ip::address_v6 v6 = peer.to_v6();
  // A dual-stack listener reports IPv4 clients as ::ffff:a.b.c.d.
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  // The address alone, as text without a "%scope" suffix.
  v6.scope_id(0);
  return v6;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::optional<std::string> netbios_name_from_listing(std::string_view output) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("<00>") == std::string_view::npos) continue;
    line = trim(line);
    std::size_t w = 0;
    while (w < line.size() && !is_space(line[w])) ++w;
    const std::string_view word = line.substr(0, w);
    if (word.empty() || word == "-") continue;
    return std::string(word);
  }
  return std::nullopt;
}

std::optional<std::string> resolve_hostname(const ip::address& addr) {
  if (is_loopback(addr)) {
    if (auto v = env_text("COMPUTERNAME")) return v;
    return env_text("HOSTNAME");
  }
  const std::string text = addr.to_string();
  // The NetBIOS name service of the client, as the system's own tool asks it.
  ToolRun nbtstat = run_tool({"nbtstat", "-A", text}, std::nullopt);
  if (nbtstat.started) return netbios_name_from_listing(utf8_lossy(nbtstat.out));
  // No nbtstat (Linux): Samba's nmblookup prints the same "<00>" lines; then
  // reverse DNS. Both together stay within a short budget.
  const auto deadline = Clock::now() + kFallbackLookupBudget;
  ToolRun nmblookup = run_tool({"nmblookup", "-A", text}, deadline);
  if (auto name = netbios_name_from_listing(utf8_lossy(nmblookup.out))) return name;
  if (Clock::now() >= deadline) return std::nullopt;
  return reverse_dns(addr, deadline);
}

Response info(const AppState& state) {
  Json interfaces = Json::array();
  for (const auto& i : server::interfaces())
    interfaces.push_back(Json{{"ip", i.ip}, {"loopback", i.loopback}, {"name", i.name}});
  Json body = {
      {"data_ports", port_list(state.data_ports)},
      {"https_port", state.https_port ? Json(*state.https_port) : Json(nullptr)},
      {"https_ports", port_list(state.https_ports)},
      {"interfaces", std::move(interfaces)},
      {"os", "linux"},
      {"port", state.port},
      {"version", "0.1.0"},
  };
  return Response::json(json_compact(body));
}

asio::awaitable<Response> whoami(const Request& req) {
  const ip::address addr = client_ip(req);
  Json hostname = nullptr;
  try {
    auto name = co_await run_blocking([addr] { return resolve_hostname(addr); });
    if (name) hostname = *name;
  } catch (...) {
    // A failed look-up task leaves the name unknown.
  }
  co_return Response::json(json_compact(Json{{"hostname", std::move(hostname)}, {"ip", addr.to_string()}}));
}

}  // namespace lm::api
