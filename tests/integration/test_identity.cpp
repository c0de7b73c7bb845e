// /api/info, /api/whoami and the start-up banner against the real server.

#include "support/server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The host's IPv4 addresses as getifaddrs lists them, as /api/info must.
json host_interfaces() {
  // Builds one object per IPv4 address in getifaddrs order. nlohmann::json sorts keys, so dump()
  // yields ip, loopback, name in the order the server's JSON is expected to use.
  json out = json::array();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    // rfind with position 0 is a prefix test: any 127.x.x.x address counts as loopback.
    out.push_back({{"ip", text}, {"loopback", std::string(text).rfind("127.", 0) == 0}, {"name", it->ifa_name}});
  }
  ::freeifaddrs(list);
  return out;
}

// Sets (or unsets, with nullopt) an environment variable for the servers
// started while it lives; they inherit the test's environment.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  // Saves the current value first, so the destructor can restore it or unset the variable if it
  // had none.
  ScopedEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

struct ToolDir {
  fs::path path;
  ToolDir() {
    std::string t = (fs::temp_directory_path() / "lm-it-tools-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the string's writable buffer is passed.
    path = ::mkdtemp(t.data());
  }
  ~ToolDir() { fs::remove_all(path); }
  // The stream is a temporary, so the script is flushed and closed at the end of its statement,
  // before chmod makes it executable.
  void add(const std::string& name, const std::string& script) {
    std::ofstream(path / name) << "#!/bin/sh\n" << script;
    ::chmod((path / name).c_str(), 0755);
  }
};

// Headers are given as "Name: value" strings. The 10 s timeout leaves room for the server's slow
// name look-ups.
lmtest::Reply whoami(const lmtest::Server& s, std::vector<std::string> headers = {}) {
  lmtest::Call c;
  c.url = s.base() + "/api/whoami";
  c.headers = std::move(headers);
  c.timeout_ms = 10000;
  return lmtest::http(c);
}

TEST(Info, PortsInterfacesAndFixedMembers) {
  lmtest::Server s;
  auto r = lmtest::get(s.base() + "/api/info");
  ASSERT_EQ(r.status, 200);
  // /api/info sends JSON and carries neither CORS nor cache-control headers.
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
  EXPECT_EQ(r.headers.count("cache-control"), 0u);
  const int p = s.port(), h = s.https_port();
  // The whole body is compared, as compact JSON with keys in alphabetical order. For example, P =
  // 8000 gives data_ports [8000,8001,8002,8003].
  const std::string expected = R"({"data_ports":[)" + std::to_string(p) + "," + std::to_string(p + 1) + "," +
                               std::to_string(p + 2) + "," + std::to_string(p + 3) + R"(],"https_port":)" +
                               std::to_string(h) + R"(,"https_ports":[)" + std::to_string(h) + "," +
                               std::to_string(h + 1) + "," + std::to_string(h + 2) + "," + std::to_string(h + 3) +
                               R"(],"interfaces":)" + host_interfaces().dump() + R"(,"os":"linux","port":)" +
                               std::to_string(p) + R"(,"version":"0.1.0"})";
  EXPECT_EQ(r.body, expected);
  // The same answer on a data port.
  EXPECT_EQ(lmtest::get("http://127.0.0.1:" + std::to_string(p + 2) + "/api/info").body, expected);
}

// For a loopback client, COMPUTERNAME is used when it is non-empty, else HOSTNAME, else null.
TEST(Whoami, LoopbackTakesComputernameThenHostname) {
  struct Case {
    std::optional<std::string> computername, hostname;
    std::string expected;
  } cases[] = {
      {"WINBOX", "linbox", R"({"hostname":"WINBOX","ip":"127.0.0.1"})"},
      {"", "linbox", R"({"hostname":"linbox","ip":"127.0.0.1"})"},
      {std::nullopt, std::nullopt, R"({"hostname":null,"ip":"127.0.0.1"})"},
  };
  for (const auto& c : cases) {
    // The variables are set before the server starts, so it inherits them. Members are destroyed
    // in reverse order, so the server stops before the environment is restored.
    ScopedEnv a("COMPUTERNAME", c.computername), b("HOSTNAME", c.hostname);
    lmtest::Server s;
    auto r = whoami(s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body, c.expected);
  }
}

TEST(Whoami, RemoteClientsAskTheNameTools) {
  ToolDir with_nbtstat, with_nmblookup, with_slow_nmblookup;
  // The fake nbtstat accepts only "-A <ip>" and prints CRLF lines whose UNIQUE name is built from
  // the address, so the answer shows which address was looked up.
  with_nbtstat.add("nbtstat",
                   "[ \"$1\" = \"-A\" ] || exit 1\n"
                   "printf 'Local Area Connection:\\r\\n    -              <00>  GROUP\\r\\n'\n"
                   "printf '    HOST-%s      <00>  UNIQUE      Registered\\r\\n' \"$2\"\n");
  // nbtstat wins when both exist.
  with_nbtstat.add("nmblookup", "printf '\\tWRONG <00> - B <ACTIVE>\\n'\n");
  with_nmblookup.add("nmblookup",
                     "[ \"$1\" = \"-A\" ] || exit 1\n"
                     "printf 'Looking up status of %s\\n\\tSAMBA-PC        <00> -         B <ACTIVE> \\n' \"$2\"\n");
  // Sleeps far longer than the request timeout, so the look-up can only end through the server's
  // own time budget.
  with_slow_nmblookup.add("nmblookup", "exec /bin/sleep 30\n");
  // Test-network addresses: no real host is asked. With the slow tool the
  // look-up budget is spent before any reverse DNS query would start.
  struct Case {
    const ToolDir* tools;
    std::vector<std::string> headers;
    std::string expected;
  } cases[] = {
      {&with_nbtstat, {"X-Real-IP: 192.0.2.55", "X-Forwarded-For: 192.0.2.56"},
       R"({"hostname":"HOST-192.0.2.55","ip":"192.0.2.55"})"},
      {&with_nbtstat, {"X-Real-IP: nonsense", "X-Forwarded-For: 192.0.2.57, 10.0.0.1"},
       R"({"hostname":"HOST-192.0.2.57","ip":"192.0.2.57"})"},
      {&with_nmblookup, {"X-Real-IP: 192.0.2.58"}, R"({"hostname":"SAMBA-PC","ip":"192.0.2.58"})"},
      {&with_slow_nmblookup, {"X-Real-IP: 192.0.2.59"}, R"({"hostname":null,"ip":"192.0.2.59"})"},
  };
  for (const auto& c : cases) {
    // PATH holds only the tool directory, so only these fake tools can be found.
    ScopedEnv path("PATH", c.tools->path.string());
    lmtest::Server s;
    auto r = whoami(s, c.headers);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, c.expected);
  }
}

TEST(Banner, LinesWithTheServersPorts) {
  lmtest::Server s;
  const std::string out = s.stdout_text();
  const std::string p = std::to_string(s.port()), h = std::to_string(s.https_port());
  const std::string from_others = "  From other devices:    http://";
  const auto at = out.find(from_others);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string address = out.substr(at + from_others.size(), out.find(':', at + from_others.size()) -
                                                                      (at + from_others.size()));
  // The address is either the literal placeholder or one of this host's IPv4 addresses.
  bool known = address == "<this-machine-ip>";
  for (const auto& i : host_interfaces()) known = known || i["ip"] == address;
  EXPECT_TRUE(known) << address;
  const std::string eq(60, '='), dash(60, '-');
  // The full banner must appear unchanged, framed by 60-character rules of '=' and '-', with the
  // port ranges P to P+3 and H to H+3.
  const std::string expected = "\n" + eq + "\n" +
                               "  Lanmetrica server is running\n" + dash + "\n" +
                               "  On THIS computer:      http://localhost:" + p + "\n" +
                               "  From other devices:    http://" + address + ":" + p + "\n" +
                               "  HTTPS (HTTP/2):        https://" + address + ":" + h + "  (self-signed cert)\n" +
                               "  HTTPS ports (multi):   " + h + "-" + std::to_string(s.https_port() + 3) + "\n" +
                               "  Data ports (multi-TCP):" + p + "-" + std::to_string(s.port() + 3) + "\n" +
                               "  UDP packet-loss port:  " + p + "/udp\n" + dash + "\n" +
                               "  Open the URL in a browser on any device in the network\n"
                               "  and press START. Press Ctrl+C here to stop the server.\n" +
                               eq + "\n\n";
  EXPECT_NE(out.find(expected), std::string::npos) << out;
}

}  // namespace
