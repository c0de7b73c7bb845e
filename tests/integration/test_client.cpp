// The native clients `test` and `udp-loss` run as the real binary against the
// real server, plus two small fake servers for the HTTP answers a real one
// never gives.

#include "support/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// environ is declared here because posix_spawn in Watched takes the environment pointer
// explicitly, and passing it lets the spawned binary inherit the test process's environment.
extern char** environ;

using namespace lmtest;
using nlohmann::json;

namespace {

// One server, built on first use by a function-local static and stopped only at program exit,
// shared by every test that calls this; its history keeps growing across tests, so tests pick
// their records by their own device label.
Server& shared_server() {
  static Server s;
  return s;
}

std::string server_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Parses the whole history list; a body that is not JSON makes json::parse throw and fails the
// test.
json history_of(const Server& s) { return json::parse(get(s.base() + "/api/history").body); }

// The newest record posted by `device`, or null.
json newest_record(const Server& s, const std::string& device) {
  // The history list comes newest first, so the first record whose device matches is the newest;
  // with no match the loop ends and null is returned.
  for (const json& r : history_of(s))
    if (r.value("device", "") == device) return r;
  return nullptr;
}

// A TCP server on a free loopback port that reads each request, then sends
// `answer` (possibly nothing) and closes the connection.
struct FakeHttp {
  // Listening socket; the destructor closes it only after the serving thread has joined.
  int listener = -1;
  // Port the kernel assigned: a{} leaves sin_port zero, so bind picks a free port and getsockname
  // reads it back.
  std::uint16_t port = 0;
  // Set by the destructor; the accept loop sees it within about 100 ms because of the poll
  // time-out.
  std::atomic<bool> stop{false};
  std::thread thread;

  // `answer` is captured by value, so the serving thread owns its copy for its whole life.
  explicit FakeHttp(std::string answer) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(listener, 64);
    // Connections are served one at a time; a second client waits in the listen backlog of 64
    // until the current one is closed.
    thread = std::thread([this, answer] {
      while (!stop) {
        pollfd p{listener, POLLIN, 0};
        // Polling with a 100 ms time-out instead of blocking in accept lets the loop notice
        // `stop`.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        // Read the request until the client pauses, so that closing does
        // not reset the connection over unread bytes.
        char buf[4096];
        // Drains the request; the loop ends after 200 ms with no data, on end of stream, or on a
        // receive error.
        for (pollfd q{c, POLLIN, 0}; ::poll(&q, 1, 200) > 0;)
          if (::recv(c, buf, sizeof buf, 0) <= 0) break;
        // MSG_NOSIGNAL stops a client that has already gone from raising SIGPIPE in the test
        // process; an empty answer sends nothing, so the client sees the connection close without
        // a byte.
        if (!answer.empty()) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        // After the half-close, waits up to 1 s per read for the client to finish and close its
        // side, draining whatever it still sends before the final close.
        for (pollfd q{c, POLLIN, 0}; ::poll(&q, 1, 1000) > 0;)
          if (::recv(c, buf, sizeof buf, 0) <= 0) break;
        ::close(c);
      }
    });
  }
  // stop is set before join, or the thread would loop forever; the listener is closed only after
  // the join, so the thread never polls a closed descriptor.
  ~FakeHttp() {
    stop = true;
    thread.join();
    ::close(listener);
  }
};

// The binary started with its standard output on a pipe, for watch mode,
// which never ends by itself.
struct Watched {
  // Stays -1 until posix_spawn fills it in.
  pid_t pid = -1;
  // Read end of the one pipe that carries both stdout and stderr of the child, so their lines
  // interleave in `text`.
  int out = -1;
  // Everything read so far, accumulated over all read_lines calls.
  std::string text;

  explicit Watched(const std::vector<std::string>& args) {
    int fds[2];
    ::pipe(fds);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    // The child drops its copy of the read end, so only the parent reads the pipe.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // argv[0] is the binary path, followed by the caller's arguments.
    std::vector<std::string> full{LM_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // posix_spawn wants char* pointers; data() of the non-const strings in `full` gives them,
    // valid while `full` lives.
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::posix_spawn(&pid, LM_BINARY, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // With the parent's write end closed just above, the child holds the only writer, so read
    // returns 0 once it has exited.
    out = fds[0];
  }
  // Reads until `lines` complete lines have arrived or the time is up.
  void read_lines(std::size_t lines, std::chrono::seconds limit) {
    // The newline count covers all of `text`, including lines read in earlier calls, so `lines` is
    // a running total: read_lines(2, ...) returns once two '\n' have arrived in all.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines &&
           std::chrono::steady_clock::now() < end) {
      pollfd p{out, POLLIN, 0};
      // The 100 ms poll lets the deadline be checked even while the child prints nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      // One read may bring more than the missing lines, so `text` can end up holding extra or
      // partial lines past the count.
      const ssize_t n = ::read(out, buf, sizeof buf);
      // 0 means the child closed its output, a negative value an error; either ends the wait
      // before the deadline.
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  // With WNOHANG, waitpid returns 0 only while the child has not exited; a call that reaps it
  // makes every later call return false as well.
  bool still_running() { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  // Watch mode never ends by itself, so it is killed; the reap keeps no zombie behind and the pipe
  // is closed last.
  ~Watched() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out);
  }
};

// --- option errors ------------------------------------------------------------

TEST(ClientErrors, MessageAndStatusOneWithNothingElse) {
  // A free block on which nothing is started, so the client's probe of the data ports finds no
  // listener.
  const std::uint16_t closed = free_port_block(4);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each case gives the arguments and the text after "error: "; e.g. "--server" as the last
  // argument with no value gets the same message as no --server at all.
  const Case cases[] = {
      {{"test"}, "--server IP:PORT is required"},
      {{"test", "--streams", "4", "--server"}, "--server IP:PORT is required"},
      {{"test", "--server", "10.0.0.5"}, "expected IP:PORT"},
      {{"test", "--server", "10.0.0.5:65536"}, "bad port"},
      {{"test", "--server", "10.0.0.5:80", "--watch", "10ms"}, "bad interval: 10ms"},
      {{"test", "--server", "10.0.0.5:80", "--watch", "nan"}, "bad interval: nan"},
      {{"test", "--server", "10.0.0.5:80", "--watch", "-5m"}, "interval must be > 0"},
      {{"test", "--server", "127.0.0.1:65532"}, "no data ports reachable at 127.0.0.1:65532"},
      {{"test", "--server", server_text(closed)}, "no data ports reachable at " + server_text(closed)},
      {{"udp-loss"}, "--server IP:PORT is required"},
      {{"udp-loss", "--server", "127.0.0.1"}, "connect 127.0.0.1: invalid socket address"},
      {{"udp-loss", "--server", "127.0.0.1:x"}, "connect 127.0.0.1:x: invalid port value"},
  };
  for (const auto& c : cases) {
    // Labels failures with the last argument, which tells most cases apart.
    SCOPED_TRACE(c.args.back());
    // Every case must exit 1 with nothing on stdout and exactly one error line on stderr.
    const lmtest::Run r = run_binary(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
  }
}

TEST(ClientErrors, UnresolvableName) {
  // A name under the reserved .invalid domain never resolves; only the prefix is checked because
  // the text after it comes from the system resolver.
  const lmtest::Run r = run_binary({"udp-loss", "--server", "no-such-host.invalid:9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: connect no-such-host.invalid:9: failed to lookup address information: ", 0), 0u)
      << r.err;
}

// --- udp-loss -----------------------------------------------------------------

TEST(UdpLoss, SeriesProgressStatsAndSave) {
  // The target is the server's HTTP port: the same address takes the UDP datagrams and, with
  // --save, the POST of the result.
  Server& s = shared_server();
  const lmtest::Run r = run_binary({"udp-loss", "--server", server_text(s.port()), "--count", "30", "--size", "100",
                            "--interval", "1", "--label", "udp-it", "--segment", "lab", "--save"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The 60-dash rule that frames the summary block.
  const std::string ruler(60, '-');
  // Loopback loses nothing in practice, but a badly overloaded machine may
  // miss a 1 s window; the counts are therefore matched, not fixed.
  const std::regex report(
      "UDP packet-loss test -> " + server_text(s.port()) + R"(  \(30 packets, 100 bytes each\)\n)"
      R"(\r  sent 25/30   lost (\d+)   \r  sent 30/30   lost (\d+)   \n)" + ruler + "\n"
      R"(  Packets sent:     30\n  Packets received: (\d+)\n  Packet loss:      \d+\.\d\d %\n)"
      R"(  RTT min/avg/max:  \d+\.\d\d / \d+\.\d\d / \d+\.\d\d ms\n  Jitter:           \d+\.\d\d ms\n)" +
      ruler + "\n  Saved to server history.\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, report)) << r.out;
  // Group 1 is the lost count at progress 25/30, group 2 the final lost count, group 3 the
  // received count; lost plus received must make all 30, e.g. 1 lost and 29 received.
  EXPECT_EQ(std::stoi(m[2]) + std::stoi(m[3]), 30);
  EXPECT_EQ(r.err, "");

  const json rec = newest_record(s, "udp-it");
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["method"], "udp");
  EXPECT_EQ(rec["segment"], "lab");
  EXPECT_EQ(rec["user_agent"], "lanmetrica udp-loss");
  EXPECT_EQ(rec["client"], json({{"os", "linux"}}));
  // A UDP-only series stores zero throughput and leaves the loaded-latency fields null.
  EXPECT_EQ(rec["download_mbps"], 0.0);
  EXPECT_EQ(rec["upload_mbps"], 0.0);
  // Exact double equality with lost / 30.0 * 100, e.g. 3 lost gives 10.0.
  EXPECT_EQ(rec["loss_pct"].get<double>(), std::stoi(m[2]) / 30.0 * 100);
  EXPECT_GT(rec["ping_ms"].get<double>(), 0.0);
  EXPECT_TRUE(rec["dl_loaded_ms"].is_null());
  EXPECT_TRUE(rec["bufferbloat_ms"].is_null());
}

TEST(UdpLoss, ZeroCountIsNotANumber) {
  Server& s = shared_server();
  // --size 2 is asked for, yet the header below reports 4 bytes each.
  const lmtest::Run r = run_binary({"udp-loss", "--server", server_text(s.port()), "--count", "0", "--size", "2",
                            "--label", "udp-zero", "--save"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With zero packets no progress line is printed: the header is followed directly by an empty
  // line and the rule.
  EXPECT_EQ(r.out.substr(0, r.out.find(std::string(60, '-'))),
            "UDP packet-loss test -> " + server_text(s.port()) + "  (0 packets, 4 bytes each)\n\n");
  // Zero packets make the loss 0/0, printed as NaN; the stored loss_pct is null, since JSON has no
  // NaN.
  EXPECT_NE(r.out.find("  Packet loss:      NaN %\n  RTT min/avg/max:  0.00 / 0.00 / 0.00 ms\n"), std::string::npos);
  const json rec = newest_record(s, "udp-zero");
  ASSERT_TRUE(rec.is_object());
  EXPECT_TRUE(rec["loss_pct"].is_null());
}

TEST(UdpLoss, SilentEchoAndRefusedSave) {
  // Nothing answers UDP on the fake's port, and its HTTP answer is not HTTP/1.1.
  FakeHttp fake("HTTP/1.0 200 OK\r\ncontent-length: 0\r\n\r\n");
  // --interval 0 sends both datagrams back to back; the fake listens only on TCP, so no echo ever
  // comes and both count as lost.
  const lmtest::Run r = run_binary({"udp-loss", "--server", server_text(fake.port), "--count", "2", "--interval", "0", "--save"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  Packets received: 0\n  Packet loss:      100.00 %\n"
                       "  RTT min/avg/max:  0.00 / 0.00 / 0.00 ms\n  Jitter:           0.00 ms\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Saved"), std::string::npos);
  // A status line other than HTTP/1.1 counts as a failed save: the line is reported on stderr,
  // nothing says "Saved", and the exit status stays 0.
  EXPECT_EQ(r.err, "  Could not save to history: HTTP/1.0 200 OK\n");
}

TEST(UdpLoss, SaveToAServerThatClosesWithoutAByte) {
  // The fake reads the POST and closes without sending anything, which the client reports as "no
  // response".
  FakeHttp fake("");
  const lmtest::Run r = run_binary({"udp-loss", "--server", server_text(fake.port), "--count", "1", "--save"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "  Could not save to history: no response\n");
}

TEST(UdpLoss, ServerGivenAsAHostName) {
  // The same name serves the UDP series and the POST of the result.
  Server& s = shared_server();
  // "localhost" has to resolve both for the UDP socket and for the HTTP POST, or the record never
  // arrives.
  const lmtest::Run r = run_binary({"udp-loss", "--server", "localhost:" + std::to_string(s.port()), "--count", "1",
                            "--label", "udp-name", "--save"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  Saved to server history.\n"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(newest_record(s, "udp-name").is_object());
}

// --- test ---------------------------------------------------------------------

TEST(NativeTest, SinglePassBlockAndSave) {
  Server& s = shared_server();
  const lmtest::Run r = run_binary({"test", "--server", server_text(s.port()), "--duration", "2", "--streams", "2",
                            "--label", "native-it", "--segment", "seg-1", "--save"},
                           {}, 60);
  ASSERT_EQ(r.status, 0) << r.err;
  // One digit after the point; ping, jitter and loss append one more \d, so those three are
  // printed with two decimals.
  const std::string num = R"(\d+\.\d)";
  // The four progress lines come before the rule; loaded latency shows the download (v) and upload
  // (^) values.
  const std::regex block(
      "^Native test -> " + server_text(s.port()) + R"(  \(4 ports, 2 streams, 2s per phase\)\n)"
      R"(  \[1/4\] ping/jitter/loss \(UDP\)\n  \[2/4\] download\n  \[3/4\] upload\n  \[4/4\] done\n)"
      "-{60}\n"
      "  Download:          " + num + " Mbit/s\n"
      "  Upload:            " + num + " Mbit/s\n"
      "  Ping:              " + num + R"(\d ms\n)"
      "  Jitter:            " + num + R"(\d ms\n)"
      "  Loss:              " + num + R"(\d %\n)"
      "  Loaded latency:    v " + num + " / \\^ " + num + " ms\n"
      "  Bufferbloat:       \\+" + num + " ms\n"
      "-{60}\n"
      "  Saved to server history.\n$");
  EXPECT_TRUE(std::regex_match(r.out, block)) << r.out;
  EXPECT_EQ(r.err, "");

  const json rec = newest_record(s, "native-it");
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["method"], "native");
  EXPECT_EQ(rec["segment"], "seg-1");
  EXPECT_EQ(rec["user_agent"], "lanmetrica native 0.1.0");
  EXPECT_EQ(rec["client"], json({{"os", "linux"}}));
  EXPECT_GT(rec["download_mbps"].get<double>(), 0.0);
  EXPECT_GT(rec["upload_mbps"].get<double>(), 0.0);
  // Unlike a udp-loss record, a native record has all six latency and loss fields as numbers.
  for (const char* k : {"loss_pct", "ping_ms", "jitter_ms", "dl_loaded_ms", "ul_loaded_ms", "bufferbloat_ms"})
    EXPECT_TRUE(rec[k].is_number()) << k;
  EXPECT_GE(rec["bufferbloat_ms"].get<double>(), 0.0);
}

TEST(NativeTest, RefusedUploadResetFailsThePass) {
  // The fake accepts on its port only: one data port. The echo is silent
  // (the port is refused, so each datagram fails fast), the download reads
  // the fake's short answers, and the reset gets an HTTP/1.0 status line.
  FakeHttp fake("HTTP/1.0 200 OK\r\n\r\n");
  const lmtest::Run r = run_binary({"test", "--server", server_text(fake.port), "--duration", "2", "--streams", "1"});
  EXPECT_EQ(r.status, 1);
  // Only the fake's port accepts, so the header counts 1 port where the real server gives 4.
  EXPECT_NE(r.out.find("(1 ports, 1 streams, 2s per phase)"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "error: upload/reset: HTTP/1.0 200 OK\n");
}

TEST(NativeTest, ServerOnlyOnIPv6FailsTheIdlePhase) {
  // The client's UDP sockets are IPv4: a server reachable only over IPv6
  // passes the port probe and then fails the UDP connect.
  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binding ::1 fails where IPv6 is off; the test is then skipped, not failed.
  if (::bind(v6, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(v6);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  // Port 0 again: the kernel's choice is read back for the server text.
  socklen_t len = sizeof a;
  ::getsockname(v6, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(v6, 16);
  // The server text has no brackets, e.g. "::1:40000".
  const std::string text = "::1:" + std::to_string(ntohs(a.sin6_port));
  const lmtest::Run r = run_binary({"test", "--server", text, "--duration", "2"});
  ::close(v6);
  EXPECT_EQ(r.status, 1);
  // Output stops after the first progress line because the UDP phase fails; 8 streams is what the
  // header shows without --streams.
  EXPECT_EQ(r.out, "Native test -> " + text + "  (1 ports, 8 streams, 2s per phase)\n  [1/4] ping/jitter/loss (UDP)\n");
  EXPECT_EQ(r.err, "error: udp connect " + text + ": Address family not supported by protocol (os error 97)\n");
}

TEST(NativeTest, WatchPrintsHeaderAndOneLinePerPass) {
  Server& s = shared_server();
  // --watch 0.5 is a bare number of seconds and is printed as "500ms"; compare "1s" below and
  // "10ms", which is rejected above.
  Watched w({"test", "--server", server_text(s.port()), "--duration", "2", "--streams", "2", "--watch", "0.5"});
  // The header plus the first pass; 40 s leaves room for the pass's 2-second phases.
  w.read_lines(2, std::chrono::seconds(40));
  const std::regex expected(
      "watch: testing " + server_text(s.port()) + R"( every 500ms \(Ctrl\+C to stop\)\n)"
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] v +\d+\.\d  \^ +\d+\.\d Mbit/s  ping +\d+\.\d  jitter +\d+\.\d)"
      R"(  loss +\d+\.\d%  bloat \+ *\d+\.\d ms\n)");
  // regex_match needs the whole text to be exactly the header and one pass line: timestamp,
  // download/upload, ping, jitter, loss and bloat.
  EXPECT_TRUE(std::regex_match(w.text, expected)) << w.text;
  // The process is still alive after a pass; the Watched destructor kills it.
  EXPECT_TRUE(w.still_running());
}

TEST(NativeTest, AFailedWatchPassLeavesNoThreadRunning) {
  // The pass fails in its upload phase, after a download phase with a probe
  // and a stream; when the failure is reported every one of them has ended.
  FakeHttp fake("HTTP/1.0 200 OK\r\n\r\n");
  // --watch 1h puts the next pass far off, so after the failed pass the process sits idle.
  Watched w({"test", "--server", server_text(fake.port), "--duration", "2", "--streams", "3", "--watch", "1h"});
  w.read_lines(2, std::chrono::seconds(30));
  // The trailing $ makes the failure line the last text read.
  EXPECT_TRUE(std::regex_search(w.text, std::regex(R"(\] test failed: upload/reset: HTTP/1.0 200 OK\n$)"))) << w.text;
  ASSERT_TRUE(w.still_running());
  std::size_t threads = 0;
  // Under Linux each entry of /proc/PID/task is one thread of the process; after the failure
  // report only the main thread may be left.
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(w.pid) + "/task"))
    ++threads;
  EXPECT_EQ(threads, 1u);
}

TEST(NativeTest, WatchReportsAFailedPassAndGoesOn) {
  // A free block with nothing listening, so every pass fails at the port probe.
  const std::uint16_t closed = free_port_block(4);
  Watched w({"test", "--server", server_text(closed), "--watch", "1s"});
  // The header and two failure lines; with --watch 1s the second pass follows about a second after
  // the first.
  w.read_lines(3, std::chrono::seconds(20));
  const std::string fail = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] test failed: no data ports reachable at )" +
                           server_text(closed) + "\n";
  EXPECT_TRUE(std::regex_match(w.text, std::regex("watch: testing " + server_text(closed) +
                                                  R"( every 1s \(Ctrl\+C to stop\)\n)" + fail + fail)))
      << w.text;
  EXPECT_TRUE(w.still_running());
}

}  // namespace
