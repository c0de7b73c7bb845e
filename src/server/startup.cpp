#include "server/startup.hpp"

#include "api/routes.hpp"
#include "client/commands.hpp"
#include "common/error.hpp"
#include "common/fatal.hpp"
#include "http/server.hpp"
#include "server/banner.hpp"
#include "server/history.hpp"
#include "server/options.hpp"
#include "server/state.hpp"
#include "server/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

namespace lm::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::uint16_t kDefaultPort = 8080;
constexpr const char* kDefaultHistory = "lanmetrica_history.json";
// The preferred first HTTPS port is this far above the main port (8443 for 8080).
constexpr unsigned kHttpsOffset = 363;
constexpr int kDataPortCount = 4;  // the main port and the three after it

std::string error_text(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ||
                 ec.category() == boost::system::generic_category()
             ? os_error_text(ec.value())
             : ec.message();
}

// A listening socket on 0.0.0.0:port with address reuse.
Expected<tcp::acceptor> bind_listener(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::address_v4::any(), port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{error_text(ec)};
  return acceptor;
}

void print_err_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

void run_server(const std::vector<std::string>& args) {
  // The runtime: one network thread per core, running before start-up so
  // that start-up can await work (the TLS context) like any other task.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });

  // 1-2. Main port and history file.
  std::uint16_t port = kDefaultPort;
  if (auto v = find_option(args, "--port"); v) port = parse_port(*v).value_or(kDefaultPort);
  if (port > 65535 - (kDataPortCount - 1)) {
    print_err_line("Cannot use port " + std::to_string(port) +
                   ": the three data ports above it must be below 65536");
    std::_Exit(1);
  }
  const std::string history_path = find_option(args, "--data").value_or(kDefaultHistory);

  // 3. History.
  AppState state;
  state.history->records = load_history(history_path);
  state.history_path = std::make_shared<const std::filesystem::path>(history_path);

  // 4. Data ports: the main port counts as the first.
  state.port = port;
  for (int i = 0; i < kDataPortCount; ++i) state.data_ports.push_back(static_cast<std::uint16_t>(port + i));

  // 5-6. HTTPS.
  std::uint16_t https_port =
      port + kHttpsOffset <= 65535 ? static_cast<std::uint16_t>(port + kHttpsOffset) : std::uint16_t{8443};
  if (auto v = find_option(args, "--https-port"); v) https_port = parse_port(*v).value_or(https_port);
  HttpsSetup https = asio::co_spawn(io, setup_https(io, https_port, port), asio::use_future).get();
  for (const auto& l : https.listeners) state.https_ports.push_back(l.port);
  if (!state.https_ports.empty()) {
    state.https_port = state.https_ports.front();
    state.ca_pem = https.ca_pem;
  }

  // 7-8. WebRTC options.
  state.public_ip = find_option(args, "--public-ip");
  if (auto v = find_option(args, "--rtc-ports"); v) {
    state.rtc_ports = parse_port_range(*v);
    if (!state.rtc_ports) print_err_line("Invalid --rtc-ports (expected MIN-MAX), ignoring");
  }

  // 10. The NAT line.
  if (state.public_ip || state.rtc_ports) {
    std::string range = state.rtc_ports ? std::to_string(state.rtc_ports->first) + "-" +
                                              std::to_string(state.rtc_ports->second)
                                        : "ephemeral";
    std::printf("  WebRTC NAT: public-ip=%s udp-ports=%s\n",
                state.public_ip ? state.public_ip->c_str() : "-", range.c_str());
    std::fflush(stdout);
  }

  // 11. UDP echo on its own thread.
  try {
    std::thread(client::run_udp_echo, port).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }

  // 12. One route table for every listener.
  http::Handler router = api::make_router(state);

  // 13. HTTPS serving tasks, in binding order.
  for (auto& l : https.listeners) {
    asio::co_spawn(
        io,
        [acceptor = std::move(l.acceptor), tls = https.context, router]() mutable -> asio::awaitable<void> {
          auto ec = co_await http::serve_tls(std::move(acceptor), tls, router);
          print_err_line("(HTTPS server stopped: " + error_text(ec) + ")");
        },
        asio::detached);
  }

  // 14. The extra data ports; a failed bind is reported and that port left out.
  for (int i = 1; i < kDataPortCount; ++i) {
    const auto data_port = static_cast<std::uint16_t>(port + i);
    asio::co_spawn(
        io,
        [&io, data_port, router]() -> asio::awaitable<void> {
          auto acceptor = bind_listener(io, data_port);
          if (!acceptor) {
            print_err_line("(data port " + std::to_string(data_port) + " unavailable: " + acceptor.error() + ")");
            co_return;
          }
          co_await http::serve_plain(std::move(*acceptor), router);
        },
        asio::detached);
  }

  // 15. The main port.
  auto main_acceptor = bind_listener(io, port);
  if (!main_acceptor) {
    print_err_line("Cannot bind port " + std::to_string(port) + ": " + main_acceptor.error());
    std::fflush(stdout);
    std::_Exit(1);
  }

  // 16. Banner.
  print_banner(port, state.data_ports, state.https_port, state.https_ports);

  // 17. Serve the main port; its accept loop only ends on a fatal error.
  asio::co_spawn(
      io,
      [acceptor = std::move(*main_acceptor), router]() mutable -> asio::awaitable<void> {
        auto ec = co_await http::serve_plain(std::move(acceptor), router);
        fatal("serving the main port failed: " + error_text(ec));
      },
      asio::detached);
  io.run();
  fatal("the runtime stopped");
}

}  // namespace lm::server
