/*
 * Prints a fatal diagnostic and ends the process with status 101.
 */
#include "common/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace lm {

void fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit skips stdio flushing, so both streams are flushed first.
  std::_Exit(101);
}

}  // namespace lm
