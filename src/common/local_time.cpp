/*
 * Formats the current local time with localtime_r and strftime, in the system time zone.
 */
#include "common/local_time.hpp"

#include <ctime>

namespace lm {

std::string local_time_text(const char* pattern) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  // A failed conversion yields an empty string rather than an error.
  if (!::localtime_r(&now, &parts)) return {};
  char buf[128];
  // strftime returns 0 when the text would not fit in 128 bytes, so an overlong result also comes
  // back empty.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &parts);
  return std::string(buf, n);
}

std::string now_string() { return local_time_text("%Y-%m-%d %H:%M:%S"); }

}  // namespace lm
