#pragma once
// Local wall-clock time as text, in the system's time zone.

#include <string>

namespace lm {

// Now, as "%Y-%m-%d %H:%M:%S", for example "2025-03-07 14:05:09".
std::string now_string();

// Now, formatted with a strftime pattern.
std::string local_time_text(const char* pattern);

}  // namespace lm
