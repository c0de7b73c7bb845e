/*
 * Works out which local IPv4 address the machine would use for outgoing traffic, then prints a
 * start-up banner of URLs and ports built from it. machine_address asks the kernel by connecting a
 * UDP socket and reading back its bound address. print_banner calls it once and sends the whole
 * banner to stdout in a single write.
 */
#include "server/banner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace lm::server {

namespace {

// Any fixed, routable public address serves: connecting a UDP socket sends
// nothing, it only makes the kernel choose the outgoing route and address.
constexpr const char* kRouteProbeAddress = "8.8.8.8";
// The port only fills the connect address; no packet is sent to it.
constexpr std::uint16_t kRouteProbePort = 80;
// Shown in place of an address whenever any step of the lookup fails.
constexpr const char* kUnknownAddress = "<this-machine-ip>";

// The local IPv4 address that other devices should use to reach this machine.
std::string machine_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kUnknownAddress;
  std::string result = kUnknownAddress;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Binding to the any-address lets connect pick the local address for the route.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(kRouteProbePort);
  ::inet_pton(AF_INET, kRouteProbeAddress, &remote.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  // Each call runs only if the one before it succeeded, so on any failure result keeps the
  // placeholder. The socket is closed on every path after it is created.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    result = text;
  ::close(fd);
  return result;
}

}  // namespace

void print_banner(std::uint16_t port, const std::vector<std::uint16_t>& data_ports,
                  std::optional<std::uint16_t> https_port,
                  const std::vector<std::uint16_t>& https_ports) {
  const std::string address = machine_address();
  const std::string p = std::to_string(port);
  const std::string equals(60, '='), hyphens(60, '-');
  std::string text;
  auto line = [&text](const std::string& s) { text += s + "\n"; };
  line("");
  line(equals);
  line("  Lanmetrica server is running");
  line(hyphens);
  line("  On THIS computer:      http://localhost:" + p);
  line("  From other devices:    http://" + address + ":" + p);
  if (https_port) {
    line("  HTTPS (HTTP/2):        https://" + address + ":" + std::to_string(*https_port) +
         "  (self-signed cert)");
    // The range runs from the first HTTPS port to the last element of https_ports; with a single
    // port no range line is shown.
    if (https_ports.size() > 1)
      line("  HTTPS ports (multi):   " + std::to_string(*https_port) + "-" +
           std::to_string(https_ports.back()));
  }
  // With no data ports the range collapses to the main port, for example "8080-8080".
  line("  Data ports (multi-TCP):" + p + "-" + std::to_string(data_ports.empty() ? port : data_ports.back()));
  line("  UDP packet-loss port:  " + p + "/udp");
  line(hyphens);
  line("  Open the URL in a browser on any device in the network");
  line("  and press START. Press Ctrl+C here to stop the server.");
  line(equals);
  line("");
  // One write, then flush: the banner reaches a pipe or journal whole.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace lm::server
