#pragma once
// Server mode: options, history, HTTPS, shared state, UDP echo, listeners and
// the banner, in this order; then serves until the process is stopped.

#include <string>
#include <vector>

namespace lm::server {

// `args` are the arguments after the program name. Returns only through
// process exit: status 1 when the main port cannot be bound.
[[noreturn]] void run_server(const std::vector<std::string>& args);

}  // namespace lm::server
