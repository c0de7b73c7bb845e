#include "common/error.hpp"

#include <cstring>
#include <string>

namespace lm {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

}  // namespace lm
