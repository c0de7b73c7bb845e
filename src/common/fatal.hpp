#pragma once
// Unrecoverable internal errors: a diagnostic on stderr, exit status 101.

#include <string_view>

namespace lm {

[[noreturn]] void fatal(std::string_view message);

}  // namespace lm
