// Entry point: chooses the mode from the first argument only.

#include "client/commands.hpp"
#include "main/usage.hpp"
#include "server/startup.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int finish_client(const lm::Status& status) {
  if (status) return 0;
  std::fprintf(stderr, "error: %s\n", status.error().c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a socket whose peer has gone must be an error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv, argv + argc);
  const std::string mode = args.size() > 1 ? args[1] : std::string();
  const std::vector<std::string> rest(args.begin() + (args.size() > 1 ? 2 : 1), args.end());

  if (mode == "-h" || mode == "help" || mode == "--help") {
    std::fwrite(lm::kUsage.data(), 1, lm::kUsage.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
  }
  if (mode == "test") return finish_client(lm::client::run_native_test(rest));
  if (mode == "udp-loss") return finish_client(lm::client::run_udp_loss(rest));
  lm::server::run_server(std::vector<std::string>(args.begin() + 1, args.end()));
}
