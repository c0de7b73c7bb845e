// The entry point and the server's start-up: usage text, options, messages,
// port layout and the bind failure.

#include "support/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

using namespace lmtest;

namespace {

// Holds a TCP port busy (bound and listening) for the life of the object.
struct BusyPort {
  // Stays -1 only until the constructor stores the new socket; the destructor closes whatever
  // descriptor is held here.
  int fd = -1;
  // SO_REUSEADDR lets the port be taken even if an earlier test left it in TIME_WAIT; a failed
  // bind or listen throws, so the test fails here instead of running against a port that is not
  // actually busy.
  explicit BusyPort(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Binding to INADDR_ANY occupies the port on every local IPv4 address.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
      throw std::runtime_error("cannot hold port");
  }
  // Closing releases the port when the object leaves scope, after the server run that had to find
  // it busy.
  ~BusyPort() { ::close(fd); }
};

// The fixture path is built from LM_SOURCE_DIR, so it does not depend on the directory the tests
// run from.
std::string usage_text() {
  return read_file(std::filesystem::path(LM_SOURCE_DIR) / "tests/integration/fixtures/usage.txt");
}

}  // namespace

TEST(Usage, PrintedForEachHelpWord) {
  const std::string expected = usage_text();
  // Checking the size first makes a wrong or empty fixture fail once, with a clear message,
  // instead of three times in the loop.
  ASSERT_EQ(expected.size(), 1118u);
  for (const char* word : {"-h", "help", "--help"}) {
    // Port 1 normally cannot be bound by an unprivileged process, so status 0 with empty stderr
    // shows that the help word ends the run before any bind.
    lmtest::Run r = run_binary({word, "--port", "1"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, expected) << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

TEST(Usage, OnlyTheFirstArgumentSelectsTheMode) {
  // A later "--help", or a help word in another spelling, starts the server.
  for (auto leading : {std::vector<std::string>{}, std::vector<std::string>{"HELP"},
                       std::vector<std::string>{"-help"}}) {
    Server s({"--help"}, true, leading);
    EXPECT_EQ(get(s.base() + "/ping").body, "pong");
    // Checking stdout as well catches a server that answers requests but has also printed the
    // usage text.
    EXPECT_EQ(s.stdout_text().find("USAGE"), std::string::npos);
  }
}

TEST(Startup, MainPortTakenExitsWithStatusOne) {
  // The block gives p for the main port; a second block for --https-port keeps that port clear of
  // p and its neighbours, so the held main port is the only bind failure.
  std::uint16_t p = free_port_block(4);
  BusyPort busy(p);
  lmtest::Run r = run_binary({"--port", std::to_string(p), "--https-port", std::to_string(free_port_block(4))}, {}, 30);
  EXPECT_EQ(r.status, 1);
  // The exact message includes the port number and ends with a newline, so a message for a
  // different port does not match.
  EXPECT_NE(r.err.find("Cannot bind port " + std::to_string(p) + ": Address already in use (os error 98)\n"),
            std::string::npos)
      << r.err;
}

TEST(Startup, BusyDataPortIsReportedAndStillListed) {
  std::uint16_t p = free_port_block(4);
  // Only p + 2, the third of the four ports, is held; the server is still asked to use p as its
  // main port.
  BusyPort busy(static_cast<std::uint16_t>(p + 2));
  Server s({}, true, {}, p);
  EXPECT_EQ(get(s.base() + "/ping").body, "pong");
  // p + 3 still answers, so one busy data port does not stop the ports around it.
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(p + 3) + "/ping").body, "pong");
  // The failure line may come just after the banner.
  std::string want = "(data port " + std::to_string(p + 2) + " unavailable: Address already in use (os error 98))\n";
  // Polls every 20 ms, up to 100 times (about 2 s), and stops as soon as the line appears.
  for (int i = 0; i < 100 && s.stderr_text().find(want) == std::string::npos; ++i) usleep(20000);
  EXPECT_NE(s.stderr_text().find(want), std::string::npos) << s.stderr_text();
  // The banner still shows the full range p to p + 3, and /api/info still lists all four ports,
  // including the one that failed.
  EXPECT_NE(s.stdout_text().find("  Data ports (multi-TCP):" + std::to_string(p) + "-" + std::to_string(p + 3) + "\n"),
            std::string::npos)
      << s.stdout_text();
  EXPECT_NE(get(s.base() + "/api/info").body.find("\"data_ports\":[" + std::to_string(p) + "," +
                                                    std::to_string(p + 1) + "," + std::to_string(p + 2) + "," +
                                                    std::to_string(p + 3) + "]"),
            std::string::npos);
}

TEST(Startup, RtcOptionsAndNatLine) {
  struct Case {
    std::vector<std::string> args;
    // nat_line is the exact first line expected on stdout.
    std::string nat_line;  // empty: no NAT line
    // Whether the "Invalid --rtc-ports" warning is expected on stderr.
    bool invalid_message;
  } cases[] = {
      {{"--rtc-ports", "40000-50000"}, "  WebRTC NAT: public-ip=- udp-ports=40000-50000\n", false},
      {{"--rtc-ports", " 40000 - 50000 "}, "  WebRTC NAT: public-ip=- udp-ports=40000-50000\n", false},
      {{"--public-ip", "203.0.113.5"}, "  WebRTC NAT: public-ip=203.0.113.5 udp-ports=ephemeral\n", false},
      {{"--rtc-ports", "50000-40000"}, "", true},
      {{"--rtc-ports", "50000", "--public-ip", "198.51.100.1"},
       "  WebRTC NAT: public-ip=198.51.100.1 udp-ports=ephemeral\n", true},
      {{"--rtc-ports"}, "", false},
  };
  // In these cases, spaces around the numbers are accepted, a reversed range or a single number is
  // rejected with the warning, --public-ip alone still prints a NAT line with ephemeral ports, and
  // --rtc-ports with no value prints neither line.
  for (const auto& c : cases) {
    Server s(c.args);
    std::string out = s.stdout_text();
    std::string err = s.stderr_text();
    if (c.nat_line.empty())
      EXPECT_EQ(out.find("WebRTC NAT"), std::string::npos) << out;
    else
      EXPECT_EQ(out.rfind(c.nat_line, 0), 0u) << "the NAT line comes before the banner:\n" << out;
    // Comparing presence with the expected flag fails both when the warning is missing and when it
    // is printed for a valid range.
    EXPECT_EQ(err.find("Invalid --rtc-ports (expected MIN-MAX), ignoring\n") != std::string::npos,
              c.invalid_message)
        << err;
  }
}

TEST(Startup, BadPortValueFallsBackSilently) {
  // "--port abc" means 8080, which may be taken on a developer machine: either
  // way the server tries 8080 and says nothing about the bad value.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "lm-badport";
  std::filesystem::create_directories(dir);
  lmtest::Run r = run_binary({"--port", "abc", "--https-port", "abc"}, dir, 3);
  // Neither bad value may be echoed on stderr.
  EXPECT_EQ(r.err.find("abc"), std::string::npos) << r.err;
  // Either outcome is accepted: a banner for 8080, or a bind error for 8080 if that port is
  // already taken.
  EXPECT_TRUE(r.out.find("http://localhost:8080\n") != std::string::npos ||
              r.err.find("Cannot bind port 8080: ") != std::string::npos)
      << r.out << r.err;
  std::filesystem::remove_all(dir);
}
